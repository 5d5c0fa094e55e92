-- Longer version tags
-- +migrate Up
DROP INDEX md_ver_tags_value_idx ON md_ver_tags;
ALTER TABLE md_ver_tags MODIFY COLUMN value VARCHAR(4000) NOT NULL;
CREATE INDEX md_ver_tags_value_idx ON md_ver_tags (value(254));
