-- Qualifiers of files
-- +migrate Up
-- +migrate StatementBegin
CREATE TABLE md_fil_qualifiers (
  id NUMBER(19,0) NOT NULL,
  file_id NUMBER(19,0) NOT NULL,
  name VARCHAR2(255) NOT NULL,
  value VARCHAR2(255) NULL,
  PRIMARY KEY ( id ),
  CONSTRAINT md_fil_qlf_files_fk FOREIGN KEY (file_id) REFERENCES md_files (id)
)
-- +migrate StatementEnd
-- +migrate StatementBegin
CREATE INDEX md_fil_qlf_file_id_idx ON md_fil_qualifiers (file_id)
-- +migrate StatementEnd
-- +migrate StatementBegin
CREATE INDEX md_fil_qlf_name_idx ON md_fil_qualifiers (name)
-- +migrate StatementEnd
