-- Longer package tags
-- +migrate Up
ALTER TABLE md_pkg_tags ALTER COLUMN value TYPE VARCHAR(4000);
