-- Whether a version's base model is complete
-- +migrate Up
-- +migrate StatementBegin
ALTER TABLE md_versions ADD base_model_complete NUMBER(5,0) DEFAULT 0 NOT NULL
-- +migrate StatementEnd
