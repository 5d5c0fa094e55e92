-- Time of the last change of a version
-- +migrate Up
ALTER TABLE md_versions ADD COLUMN modified INTEGER NOT NULL DEFAULT 0;
