-- Contributors
-- +migrate Up
CREATE TABLE md_contributors (
  id INTEGER PRIMARY KEY NOT NULL,
  name TEXT NOT NULL,
  type TEXT NOT NULL,
  email TEXT NULL,
  url TEXT NULL
);
CREATE UNIQUE INDEX md_cnt_name_idx ON md_contributors (name);
