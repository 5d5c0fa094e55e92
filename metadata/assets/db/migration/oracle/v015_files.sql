-- Files
-- +migrate Up
-- +migrate StatementBegin
CREATE TABLE md_files (
  id NUMBER(19,0) NOT NULL,
  name VARCHAR2(255) NOT NULL,
  sha256 VARCHAR2(64) NOT NULL,
  sha1 VARCHAR2(40) NOT NULL,
  md5 VARCHAR2(32) NOT NULL,
  is_lead NUMBER(5,0) NOT NULL,
  length NUMBER(19,0) NULL,
  arch VARCHAR2(255) NULL,
  dist VARCHAR2(255) NULL,
  mime_type VARCHAR2(255) NULL,
  PRIMARY KEY ( id )
)
-- +migrate StatementEnd
-- +migrate StatementBegin
CREATE INDEX md_files_md5_idx ON md_files (md5)
-- +migrate StatementEnd
-- +migrate StatementBegin
CREATE INDEX md_files_name_idx ON md_files (name)
-- +migrate StatementEnd
-- +migrate StatementBegin
CREATE INDEX md_files_sha1_idx ON md_files (sha1)
-- +migrate StatementEnd
-- +migrate StatementBegin
CREATE INDEX md_files_sha256_idx ON md_files (sha256)
-- +migrate StatementEnd
