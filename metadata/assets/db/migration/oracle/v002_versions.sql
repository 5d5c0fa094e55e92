-- Versions of packages
-- +migrate Up
-- +migrate StatementBegin
CREATE TABLE md_versions (
  id NUMBER(19,0) NOT NULL,
  package_id NUMBER(19,0) NOT NULL,
  name VARCHAR2(255) NOT NULL,
  lowercase_name VARCHAR2(255) NOT NULL,
  created NUMBER(19,0) NOT NULL,
  ordinal NUMBER(19,0) NOT NULL,
  min_write_level NUMBER(19,0) NOT NULL,
  PRIMARY KEY ( id ),
  CONSTRAINT md_versions_packages_fk FOREIGN KEY (package_id) REFERENCES md_packages (id)
)
-- +migrate StatementEnd
-- +migrate StatementBegin
CREATE INDEX md_versions_lowercase_name_idx ON md_versions (lowercase_name)
-- +migrate StatementEnd
-- +migrate StatementBegin
CREATE INDEX md_versions_name_idx ON md_versions (name)
-- +migrate StatementEnd
-- +migrate StatementBegin
CREATE INDEX md_versions_package_id_idx ON md_versions (package_id)
-- +migrate StatementEnd
-- +migrate StatementBegin
CREATE UNIQUE INDEX md_versions_pkg_id_name_idx ON md_versions (package_id, name)
-- +migrate StatementEnd
