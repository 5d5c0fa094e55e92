-- User properties of packages
-- +migrate Up
CREATE TABLE md_pkg_user_properties (
  id BIGINT PRIMARY KEY NOT NULL,
  package_id BIGINT NOT NULL,
  name VARCHAR(255) NOT NULL,
  value VARCHAR(2000) NULL,
  CONSTRAINT md_usp_packages_fk FOREIGN KEY (package_id) REFERENCES md_packages (id)
);
CREATE INDEX md_pkg_usp_name_idx ON md_pkg_user_properties (name);
CREATE INDEX md_pkg_usp_package_id_idx ON md_pkg_user_properties (package_id);
