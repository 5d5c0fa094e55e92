-- Files
-- +migrate Up
CREATE TABLE md_files (
  id BIGINT PRIMARY KEY NOT NULL,
  name VARCHAR(255) NOT NULL,
  sha256 VARCHAR(64) NOT NULL,
  sha1 VARCHAR(40) NOT NULL,
  md5 VARCHAR(32) NOT NULL,
  is_lead SMALLINT NOT NULL,
  length BIGINT NULL,
  arch VARCHAR(255) NULL,
  dist VARCHAR(255) NULL,
  mime_type VARCHAR(255) NULL
);
CREATE INDEX md_files_md5_idx ON md_files (md5);
CREATE INDEX md_files_name_idx ON md_files (name);
CREATE INDEX md_files_sha1_idx ON md_files (sha1);
CREATE INDEX md_files_sha256_idx ON md_files (sha256);
