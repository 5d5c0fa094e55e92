-- Repositories
-- +migrate Up
CREATE TABLE md_repos (
  id INTEGER PRIMARY KEY NOT NULL,
  name TEXT NOT NULL,
  url TEXT NULL,
  type TEXT NOT NULL
);
CREATE UNIQUE INDEX md_repos_name_idx ON md_repos (name);
