-- Whether a package's base model is complete
-- +migrate Up
-- +migrate StatementBegin
ALTER TABLE md_packages ADD base_model_complete NUMBER(5,0) DEFAULT 0 NOT NULL
-- +migrate StatementEnd
