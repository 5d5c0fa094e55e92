-- Whether a version's base model is complete
-- +migrate Up
ALTER TABLE md_versions ADD base_model_complete BIT DEFAULT 0 NOT NULL;
