-- Build targets of files
-- +migrate Up
CREATE TABLE IF NOT EXISTS md_fil_targets (
  id INTEGER PRIMARY KEY NOT NULL,
  arch VARCHAR(255),
  dist VARCHAR(255),
  compiler VARCHAR(255),
  compiler_version VARCHAR(255)
);
CREATE UNIQUE INDEX md_file_target_unique_idx ON md_fil_targets (arch, dist, compiler, compiler_version);
