-- Tags of versions
-- +migrate Up
-- +migrate StatementBegin
CREATE TABLE md_ver_tags (
  id NUMBER(19,0) NOT NULL,
  version_id NUMBER(19,0) NOT NULL,
  value VARCHAR2(255) NOT NULL,
  PRIMARY KEY ( id ),
  CONSTRAINT md_ver_tags_versions_fk FOREIGN KEY (version_id) REFERENCES md_versions (id)
)
-- +migrate StatementEnd
-- +migrate StatementBegin
CREATE INDEX md_ver_tags_value_idx ON md_ver_tags (value)
-- +migrate StatementEnd
-- +migrate StatementBegin
CREATE INDEX md_ver_tags_version_id_idx ON md_ver_tags (version_id)
-- +migrate StatementEnd
