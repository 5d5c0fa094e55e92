-- Time of the last change of a version
-- +migrate Up
ALTER TABLE md_versions ADD modified BIGINT;
UPDATE md_versions SET modified = 0;
ALTER TABLE md_versions ALTER COLUMN modified BIGINT NOT NULL;
