-- Known licenses
-- +migrate Up
CREATE TABLE md_licenses (
  id INTEGER PRIMARY KEY NOT NULL,
  name TEXT NOT NULL,
  description TEXT NULL,
  url TEXT NULL
);
CREATE UNIQUE INDEX md_licenses_name_idx ON md_licenses (name);
