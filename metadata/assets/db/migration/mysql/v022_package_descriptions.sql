-- Full descriptions of packages
-- +migrate Up
CREATE TABLE md_pkg_descriptions (
  package_id BIGINT PRIMARY KEY NOT NULL,
  description LONGBLOB NULL,
  CONSTRAINT md_descriptions_packages_fk FOREIGN KEY (package_id) REFERENCES md_packages (id)
) DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;
