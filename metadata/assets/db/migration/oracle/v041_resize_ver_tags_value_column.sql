-- Longer version tags
-- +migrate Up
-- +migrate StatementBegin
ALTER TABLE md_ver_tags MODIFY value VARCHAR2(4000)
-- +migrate StatementEnd
