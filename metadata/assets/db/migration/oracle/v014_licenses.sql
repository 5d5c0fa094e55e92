-- Known licenses
-- +migrate Up
-- +migrate StatementBegin
CREATE TABLE md_licenses (
  id NUMBER(19,0) NOT NULL,
  name VARCHAR2(255) NOT NULL,
  description VARCHAR2(255) NULL,
  url VARCHAR2(255) NULL,
  PRIMARY KEY ( id )
)
-- +migrate StatementEnd
-- +migrate StatementBegin
CREATE UNIQUE INDEX md_licenses_name_idx ON md_licenses (name)
-- +migrate StatementEnd
