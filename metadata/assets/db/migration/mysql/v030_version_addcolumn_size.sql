-- Size of a version
-- +migrate Up
ALTER TABLE md_versions ADD COLUMN size BIGINT NULL;
