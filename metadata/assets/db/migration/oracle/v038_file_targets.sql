-- Build targets of files
-- +migrate Up
-- +migrate StatementBegin
CREATE TABLE md_fil_targets (
  id NUMBER(19, 0) NOT NULL,
  arch VARCHAR(255),
  dist VARCHAR(255),
  compiler VARCHAR(255),
  compiler_version VARCHAR(255),
  PRIMARY KEY ( id )
)
-- +migrate StatementEnd
-- +migrate StatementBegin
CREATE UNIQUE INDEX md_file_target_unique_idx ON md_fil_targets (arch, dist, compiler, compiler_version)
-- +migrate StatementEnd
