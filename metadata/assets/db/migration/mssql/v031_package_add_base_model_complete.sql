-- Whether a package's base model is complete
-- +migrate Up
ALTER TABLE md_packages ADD base_model_complete BIT DEFAULT 0 NOT NULL;
