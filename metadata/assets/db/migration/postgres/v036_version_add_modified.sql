-- Time of the last change of a version
-- +migrate Up
ALTER TABLE md_versions ADD COLUMN modified BIGINT;
UPDATE md_versions SET modified = 0;
ALTER TABLE md_versions ALTER COLUMN modified SET NOT NULL;
