-- Qualifiers of files
-- +migrate Up
CREATE TABLE md_fil_qualifiers (
  id BIGINT PRIMARY KEY NOT NULL,
  file_id BIGINT NOT NULL,
  name VARCHAR(255) COLLATE Latin1_General_100_BIN2 NOT NULL,
  value VARCHAR(255) NULL,
  CONSTRAINT md_fil_qlf_files_fk FOREIGN KEY (file_id) REFERENCES md_files (id)
);
CREATE INDEX md_fil_qlf_file_id_idx ON md_fil_qualifiers (file_id);
CREATE INDEX md_fil_qlf_name_idx ON md_fil_qualifiers (name);
