-- The version size column gets an unambiguous name
-- +migrate Up
ALTER TABLE md_versions CHANGE COLUMN size version_size BIGINT NULL;
