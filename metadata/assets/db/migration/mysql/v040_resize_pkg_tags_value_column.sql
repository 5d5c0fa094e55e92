-- Longer package tags
-- +migrate Up
ALTER TABLE md_pkg_tags MODIFY COLUMN value VARCHAR(4000) NOT NULL;
