-- Tags of packages
-- +migrate Up
CREATE TABLE md_pkg_tags (
  id INTEGER PRIMARY KEY NOT NULL,
  package_id INTEGER NOT NULL,
  value TEXT NOT NULL,
  CONSTRAINT md_tags_packages_fk FOREIGN KEY (package_id) REFERENCES md_packages (id)
);
CREATE INDEX md_pkg_tags_package_id_idx ON md_pkg_tags (package_id);
