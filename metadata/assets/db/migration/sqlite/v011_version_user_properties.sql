-- User properties of versions
-- +migrate Up
CREATE TABLE md_ver_user_properties (
  id INTEGER PRIMARY KEY NOT NULL,
  version_id INTEGER NOT NULL,
  name TEXT NOT NULL,
  value TEXT NULL,
  CONSTRAINT md_ver_usp_versions_fk FOREIGN KEY (version_id) REFERENCES md_versions (id)
);
CREATE INDEX md_ver_usp_name_idx ON md_ver_user_properties (name);
CREATE INDEX md_ver_usp_version_id_idx ON md_ver_user_properties (version_id);
