-- Qualifiers of versions
-- +migrate Up
CREATE TABLE md_ver_qualifiers (
  id INTEGER PRIMARY KEY NOT NULL,
  version_id INTEGER NOT NULL,
  name TEXT NOT NULL,
  value TEXT NULL,
  CONSTRAINT md_ver_qlf_versions_fk FOREIGN KEY (version_id) REFERENCES md_versions (id)
);
CREATE INDEX md_ver_qlf_name_idx ON md_ver_qualifiers (name);
CREATE INDEX md_ver_qlf_version_id_idx ON md_ver_qualifiers (version_id);
