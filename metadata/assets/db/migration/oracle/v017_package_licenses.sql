-- Licenses of packages
-- +migrate Up
-- +migrate StatementBegin
CREATE TABLE md_pkg_licenses (
  id NUMBER(19,0) NOT NULL,
  package_id NUMBER(19,0) NOT NULL,
  name VARCHAR2(255) NOT NULL,
  source VARCHAR2(20) NULL,
  modified NUMBER(19,0) NOT NULL,
  PRIMARY KEY ( id ),
  CONSTRAINT md_licenses_packages_fk FOREIGN KEY (package_id) REFERENCES md_packages (id)
)
-- +migrate StatementEnd
-- +migrate StatementBegin
CREATE INDEX md_pkg_licenses_name_idx ON md_pkg_licenses (name)
-- +migrate StatementEnd
-- +migrate StatementBegin
CREATE INDEX md_pkg_licenses_package_id_idx ON md_pkg_licenses (package_id)
-- +migrate StatementEnd
