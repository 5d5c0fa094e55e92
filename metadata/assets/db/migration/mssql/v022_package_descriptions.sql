-- Full descriptions of packages
-- +migrate Up
CREATE TABLE md_pkg_descriptions (
  package_id BIGINT PRIMARY KEY NOT NULL,
  description VARBINARY(MAX) NULL,
  CONSTRAINT md_descriptions_packages_fk FOREIGN KEY (package_id) REFERENCES md_packages (id)
);
