-- Licenses of packages
-- +migrate Up
CREATE TABLE md_pkg_licenses (
  id INTEGER PRIMARY KEY NOT NULL,
  package_id INTEGER NOT NULL,
  name TEXT NOT NULL,
  source TEXT NULL,
  modified INTEGER NOT NULL,
  CONSTRAINT md_licenses_packages_fk FOREIGN KEY (package_id) REFERENCES md_packages (id)
);
CREATE INDEX md_pkg_licenses_name_idx ON md_pkg_licenses (name);
CREATE INDEX md_pkg_licenses_package_id_idx ON md_pkg_licenses (package_id);
