-- Whether a version's base model is complete
-- +migrate Up
ALTER TABLE md_versions ADD COLUMN base_model_complete TINYINT DEFAULT 0 NOT NULL;
