-- Time of the last change of a version
-- +migrate Up
-- +migrate StatementBegin
ALTER TABLE md_versions ADD modified NUMBER(19,0)
-- +migrate StatementEnd
-- +migrate StatementBegin
UPDATE md_versions SET modified = 0
-- +migrate StatementEnd
-- +migrate StatementBegin
ALTER TABLE md_versions MODIFY (modified NOT NULL)
-- +migrate StatementEnd
