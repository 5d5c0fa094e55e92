-- The version size column gets an unambiguous name
-- +migrate Up
ALTER TABLE md_versions RENAME COLUMN "size" TO version_size;
