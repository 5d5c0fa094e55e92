-- Whether a package's base model is complete
-- +migrate Up
ALTER TABLE md_packages ADD COLUMN base_model_complete TINYINT DEFAULT 0 NOT NULL;
