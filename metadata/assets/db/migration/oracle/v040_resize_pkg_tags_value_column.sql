-- Longer package tags
-- +migrate Up
-- +migrate StatementBegin
ALTER TABLE md_pkg_tags MODIFY value VARCHAR2(4000)
-- +migrate StatementEnd
