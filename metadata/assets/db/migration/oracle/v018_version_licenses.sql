-- Licenses of versions
-- +migrate Up
-- +migrate StatementBegin
CREATE TABLE md_ver_licenses (
  id NUMBER(19,0) NOT NULL,
  version_id NUMBER(19,0) NOT NULL,
  name VARCHAR2(255) NOT NULL,
  source VARCHAR2(20) NULL,
  modified NUMBER(19,0) NOT NULL,
  PRIMARY KEY ( id ),
  CONSTRAINT md_ver_licenses_versions_fk FOREIGN KEY (version_id) REFERENCES md_versions (id)
)
-- +migrate StatementEnd
-- +migrate StatementBegin
CREATE INDEX md_ver_licenses_name_idx ON md_ver_licenses (name)
-- +migrate StatementEnd
-- +migrate StatementBegin
CREATE INDEX md_ver_licenses_version_id_idx ON md_ver_licenses (version_id)
-- +migrate StatementEnd
