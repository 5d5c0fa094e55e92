-- Licenses of versions
-- +migrate Up
CREATE TABLE md_ver_licenses (
  id INTEGER PRIMARY KEY NOT NULL,
  version_id INTEGER NOT NULL,
  name TEXT NOT NULL,
  source TEXT NULL,
  modified INTEGER NOT NULL,
  CONSTRAINT md_ver_licenses_versions_fk FOREIGN KEY (version_id) REFERENCES md_versions (id)
);
CREATE INDEX md_ver_licenses_name_idx ON md_ver_licenses (name);
CREATE INDEX md_ver_licenses_version_id_idx ON md_ver_licenses (version_id);
