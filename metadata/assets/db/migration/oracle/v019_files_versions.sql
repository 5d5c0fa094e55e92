-- Files of versions
-- +migrate Up
-- +migrate StatementBegin
CREATE TABLE md_files_versions (
  id NUMBER(19,0) NOT NULL,
  file_id NUMBER(19,0) NOT NULL,
  version_id NUMBER(19,0) NOT NULL,
  PRIMARY KEY ( id ),
  CONSTRAINT md_flv_files_fk FOREIGN KEY (file_id) REFERENCES md_files (id),
  CONSTRAINT md_flv_versions_fk FOREIGN KEY (version_id) REFERENCES md_versions (id)
)
-- +migrate StatementEnd
-- +migrate StatementBegin
CREATE INDEX md_flv_file_id_idx ON md_files_versions (file_id)
-- +migrate StatementEnd
-- +migrate StatementBegin
CREATE INDEX md_flv_version_id_idx ON md_files_versions (version_id)
-- +migrate StatementEnd
