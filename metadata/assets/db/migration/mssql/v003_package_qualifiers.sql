-- Qualifiers of packages
-- +migrate Up
CREATE TABLE md_pkg_qualifiers (
  id BIGINT PRIMARY KEY NOT NULL,
  package_id BIGINT NOT NULL,
  name VARCHAR(255) NOT NULL,
  value VARCHAR(2000) NULL,
  CONSTRAINT md_qlf_packages_fk FOREIGN KEY (package_id) REFERENCES md_packages (id)
);
CREATE INDEX md_pkg_qlf_package_id_idx ON md_pkg_qualifiers (package_id);
