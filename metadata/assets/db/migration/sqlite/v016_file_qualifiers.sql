-- Qualifiers of files
-- +migrate Up
CREATE TABLE md_fil_qualifiers (
  id INTEGER PRIMARY KEY NOT NULL,
  file_id INTEGER NOT NULL,
  name TEXT NOT NULL,
  value TEXT NULL,
  CONSTRAINT md_fil_qlf_files_fk FOREIGN KEY (file_id) REFERENCES md_files (id)
);
CREATE INDEX md_fil_qlf_file_id_idx ON md_fil_qualifiers (file_id);
CREATE INDEX md_fil_qlf_name_idx ON md_fil_qualifiers (name);
