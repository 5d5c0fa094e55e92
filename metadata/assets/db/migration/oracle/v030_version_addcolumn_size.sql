-- Size of a version
-- +migrate Up
-- +migrate StatementBegin
ALTER TABLE md_versions ADD "size" NUMBER(19,0) NULL
-- +migrate StatementEnd
