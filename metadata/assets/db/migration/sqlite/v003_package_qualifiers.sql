-- Qualifiers of packages
-- +migrate Up
CREATE TABLE md_pkg_qualifiers (
  id INTEGER PRIMARY KEY NOT NULL,
  package_id INTEGER NOT NULL,
  name TEXT NOT NULL,
  value TEXT NULL,
  CONSTRAINT md_qlf_packages_fk FOREIGN KEY (package_id) REFERENCES md_packages (id)
);
CREATE INDEX md_pkg_qlf_package_id_idx ON md_pkg_qualifiers (package_id);
