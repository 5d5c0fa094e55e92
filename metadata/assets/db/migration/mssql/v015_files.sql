-- Files
-- +migrate Up
CREATE TABLE md_files (
  id BIGINT NOT NULL,
  name VARCHAR(255) COLLATE Latin1_General_100_BIN2 NOT NULL,
  sha256 VARCHAR(64) COLLATE Latin1_General_100_BIN2 NOT NULL,
  sha1 VARCHAR(40) NOT NULL,
  md5 VARCHAR(32) NOT NULL,
  is_lead BIT NOT NULL,
  length BIGINT NULL,
  arch VARCHAR(255) NULL,
  dist VARCHAR(255) NULL,
  mime_type VARCHAR(255) NULL,
  CONSTRAINT md_files_pk PRIMARY KEY NONCLUSTERED (id)
);
CREATE INDEX md_files_md5_idx ON md_files (md5);
CREATE INDEX md_files_sha1_idx ON md_files (sha1);
CREATE INDEX md_files_sha256_idx ON md_files (sha256);
CREATE UNIQUE CLUSTERED INDEX md_files_sha256_name_idx ON md_files (name, sha256);
