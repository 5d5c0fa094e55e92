-- Files
-- +migrate Up
CREATE TABLE md_files (
  id INTEGER PRIMARY KEY NOT NULL,
  name TEXT NOT NULL,
  sha256 TEXT NOT NULL,
  sha1 TEXT NOT NULL,
  md5 TEXT NOT NULL,
  is_lead INTEGER NOT NULL,
  length INTEGER NULL,
  arch TEXT NULL,
  dist TEXT NULL,
  mime_type TEXT NULL
);
CREATE INDEX md_files_md5_idx ON md_files (md5);
CREATE INDEX md_files_name_idx ON md_files (name);
CREATE INDEX md_files_sha1_idx ON md_files (sha1);
CREATE INDEX md_files_sha256_idx ON md_files (sha256);
