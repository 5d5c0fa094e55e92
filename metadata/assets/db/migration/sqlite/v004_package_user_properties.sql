-- User properties of packages
-- +migrate Up
CREATE TABLE md_pkg_user_properties (
  id INTEGER PRIMARY KEY NOT NULL,
  package_id INTEGER NOT NULL,
  name TEXT NOT NULL,
  value TEXT NULL,
  CONSTRAINT md_usp_packages_fk FOREIGN KEY (package_id) REFERENCES md_packages (id)
);
CREATE INDEX md_pkg_usp_name_idx ON md_pkg_user_properties (name);
CREATE INDEX md_pkg_usp_package_id_idx ON md_pkg_user_properties (package_id);
