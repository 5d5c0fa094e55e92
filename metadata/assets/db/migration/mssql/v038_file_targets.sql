-- Build targets of files
-- +migrate Up
CREATE TABLE md_fil_targets (
  id BIGINT PRIMARY KEY NOT NULL,
  arch VARCHAR(255) COLLATE Latin1_General_100_BIN2,
  dist VARCHAR(255) COLLATE Latin1_General_100_BIN2,
  compiler VARCHAR(255) COLLATE Latin1_General_100_BIN2,
  compiler_version VARCHAR(255) COLLATE Latin1_General_100_BIN2
);
CREATE UNIQUE INDEX md_file_target_unique_idx ON md_fil_targets (arch, dist, compiler, compiler_version);
