-- Files of versions
-- +migrate Up
CREATE TABLE md_files_versions (
  id INTEGER PRIMARY KEY NOT NULL,
  file_id INTEGER NOT NULL,
  version_id INTEGER NOT NULL,
  CONSTRAINT md_flv_files_fk FOREIGN KEY (file_id) REFERENCES md_files (id),
  CONSTRAINT md_flv_versions_fk FOREIGN KEY (version_id) REFERENCES md_versions (id)
);
CREATE INDEX md_flv_file_id_idx ON md_files_versions (file_id);
CREATE INDEX md_flv_version_id_idx ON md_files_versions (version_id);
