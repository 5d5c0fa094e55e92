-- User properties of versions
-- +migrate Up
-- +migrate StatementBegin
CREATE TABLE md_ver_user_properties (
  id NUMBER(19,0) NOT NULL,
  version_id NUMBER(19,0) NOT NULL,
  name VARCHAR2(255) NOT NULL,
  value VARCHAR2(2000) NULL,
  PRIMARY KEY ( id ),
  CONSTRAINT md_ver_usp_versions_fk FOREIGN KEY (version_id) REFERENCES md_versions (id)
)
-- +migrate StatementEnd
-- +migrate StatementBegin
CREATE INDEX md_ver_usp_name_idx ON md_ver_user_properties (name)
-- +migrate StatementEnd
-- +migrate StatementBegin
CREATE INDEX md_ver_usp_version_id_idx ON md_ver_user_properties (version_id)
-- +migrate StatementEnd
