-- Versions of packages
-- +migrate Up
CREATE TABLE md_versions (
  id INTEGER PRIMARY KEY NOT NULL,
  package_id INTEGER NOT NULL,
  name TEXT NOT NULL,
  lowercase_name TEXT NOT NULL,
  created INTEGER NOT NULL,
  ordinal INTEGER NOT NULL,
  min_write_level INTEGER NOT NULL,
  CONSTRAINT md_versions_packages_fk FOREIGN KEY (package_id) REFERENCES md_packages (id)
);
CREATE INDEX md_versions_lowercase_name_idx ON md_versions (lowercase_name);
CREATE INDEX md_versions_name_idx ON md_versions (name);
CREATE INDEX md_versions_package_id_idx ON md_versions (package_id);
CREATE UNIQUE INDEX md_versions_pkg_id_name_idx ON md_versions (package_id, name);
