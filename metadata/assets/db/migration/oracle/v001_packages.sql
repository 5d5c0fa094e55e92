-- Packages
-- +migrate Up
-- +migrate StatementBegin
CREATE TABLE md_packages (
  id NUMBER(19,0) NOT NULL,
  pkgid VARCHAR2(255) NOT NULL,
  name VARCHAR2(255) NOT NULL,
  lowercase_name VARCHAR2(255) NOT NULL,
  package_type VARCHAR2(255) NOT NULL,
  website VARCHAR2(255) NULL,
  vcs_url VARCHAR2(255) NULL,
  issues_url VARCHAR2(255) NULL,
  trimmed_description VARCHAR2(1024) NULL,
  created NUMBER(19,0) NOT NULL,
  modified NUMBER(19,0) NOT NULL,
  edited NUMBER(19,0) NULL,
  respects_semver NUMBER(5,0) NOT NULL,
  min_write_level NUMBER(19,0) NOT NULL,
  latest_version_name VARCHAR2(255) NULL,
  PRIMARY KEY ( id )
)
-- +migrate StatementEnd
-- +migrate StatementBegin
CREATE INDEX md_packages_lowercase_name_idx ON md_packages (lowercase_name)
-- +migrate StatementEnd
-- +migrate StatementBegin
CREATE INDEX md_packages_name_idx ON md_packages (name)
-- +migrate StatementEnd
-- +migrate StatementBegin
CREATE UNIQUE INDEX md_packages_pkgid_idx ON md_packages (pkgid)
-- +migrate StatementEnd
