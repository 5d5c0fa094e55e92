-- Licenses of packages
-- +migrate Up
CREATE TABLE md_pkg_licenses (
  id BIGINT PRIMARY KEY NOT NULL,
  package_id BIGINT NOT NULL,
  name VARCHAR(255) NOT NULL,
  source VARCHAR(20) NULL,
  modified BIGINT NOT NULL,
  CONSTRAINT md_licenses_packages_fk FOREIGN KEY (package_id) REFERENCES md_packages (id)
) DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;
CREATE INDEX md_pkg_licenses_name_idx ON md_pkg_licenses (name);
CREATE INDEX md_pkg_licenses_package_id_idx ON md_pkg_licenses (package_id);
