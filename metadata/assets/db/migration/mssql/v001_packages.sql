-- Packages
-- +migrate Up
CREATE TABLE md_packages (
  id BIGINT NOT NULL,
  pkgid VARCHAR(255) COLLATE Latin1_General_100_BIN2 NOT NULL,
  name VARCHAR(255) NOT NULL,
  lowercase_name VARCHAR(255) NOT NULL,
  package_type VARCHAR(255) NOT NULL,
  website VARCHAR(255) NULL,
  vcs_url VARCHAR(255) NULL,
  issues_url VARCHAR(255) NULL,
  trimmed_description VARCHAR(1024) NULL,
  created BIGINT NOT NULL,
  modified BIGINT NOT NULL,
  edited BIGINT NULL,
  respects_semver BIT NOT NULL,
  min_write_level BIGINT NOT NULL,
  latest_version_name VARCHAR(255) NULL,
  CONSTRAINT md_packages_pk PRIMARY KEY NONCLUSTERED (id)
);
CREATE INDEX md_packages_lowercase_name_idx ON md_packages (lowercase_name);
CREATE INDEX md_packages_name_idx ON md_packages (name);
CREATE UNIQUE CLUSTERED INDEX md_packages_pkgid_idx ON md_packages (pkgid);
