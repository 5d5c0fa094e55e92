-- Longer version tags
-- +migrate Up
ALTER TABLE md_ver_tags ALTER COLUMN value TYPE VARCHAR(4000);
