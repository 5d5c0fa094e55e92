-- Longer qualifier and user property values
-- +migrate Up
ALTER TABLE md_pkg_user_properties ALTER COLUMN value VARCHAR(4000) NULL;
ALTER TABLE md_pkg_qualifiers ALTER COLUMN value VARCHAR(4000) NOT NULL;
ALTER TABLE md_ver_user_properties ALTER COLUMN value VARCHAR(4000) NOT NULL;
ALTER TABLE md_ver_qualifiers ALTER COLUMN value VARCHAR(4000) NOT NULL;
