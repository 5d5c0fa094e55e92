-- Versions of packages
-- +migrate Up
CREATE TABLE md_versions (
  id BIGINT PRIMARY KEY NOT NULL,
  package_id BIGINT NOT NULL,
  name VARCHAR(255) NOT NULL,
  lowercase_name VARCHAR(255) NOT NULL,
  created BIGINT NOT NULL,
  ordinal BIGINT NOT NULL,
  min_write_level BIGINT NOT NULL,
  CONSTRAINT md_versions_packages_fk FOREIGN KEY (package_id) REFERENCES md_packages (id)
);
CREATE INDEX md_versions_lowercase_name_idx ON md_versions (lowercase_name);
CREATE INDEX md_versions_name_idx ON md_versions (name);
CREATE INDEX md_versions_package_id_idx ON md_versions (package_id);
CREATE UNIQUE INDEX md_versions_pkg_id_name_idx ON md_versions (package_id, name);
