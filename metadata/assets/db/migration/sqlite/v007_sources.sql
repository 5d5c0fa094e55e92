-- Information sources
-- +migrate Up
CREATE TABLE md_sources (
  id INTEGER PRIMARY KEY NOT NULL,
  name TEXT NOT NULL,
  url TEXT NOT NULL
);
CREATE UNIQUE INDEX md_sources_name_idx ON md_sources (name);
