-- Tags of packages
-- +migrate Up
CREATE TABLE md_pkg_tags (
  id BIGINT PRIMARY KEY NOT NULL,
  package_id BIGINT NOT NULL,
  value VARCHAR(255) NOT NULL,
  CONSTRAINT md_tags_packages_fk FOREIGN KEY (package_id) REFERENCES md_packages (id)
) DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;
CREATE INDEX md_pkg_tags_package_id_idx ON md_pkg_tags (package_id);
