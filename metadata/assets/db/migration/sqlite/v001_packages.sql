-- Packages
-- +migrate Up
CREATE TABLE md_packages (
  id INTEGER PRIMARY KEY NOT NULL,
  pkgid TEXT NOT NULL,
  name TEXT NOT NULL,
  lowercase_name TEXT NOT NULL,
  package_type TEXT NOT NULL,
  website TEXT NULL,
  vcs_url TEXT NULL,
  issues_url TEXT NULL,
  trimmed_description TEXT NULL,
  created INTEGER NOT NULL,
  modified INTEGER NOT NULL,
  edited INTEGER NULL,
  respects_semver INTEGER NOT NULL,
  min_write_level INTEGER NOT NULL,
  latest_version_name TEXT NULL
);
CREATE INDEX md_packages_lowercase_name_idx ON md_packages (lowercase_name);
CREATE INDEX md_packages_name_idx ON md_packages (name);
CREATE UNIQUE INDEX md_packages_pkgid_idx ON md_packages (pkgid);
