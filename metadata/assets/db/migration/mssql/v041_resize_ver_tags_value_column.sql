-- Longer version tags
-- +migrate Up
ALTER TABLE md_ver_tags ALTER COLUMN value VARCHAR(4000) NOT NULL;
