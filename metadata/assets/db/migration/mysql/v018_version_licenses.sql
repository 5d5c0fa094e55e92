-- Licenses of versions
-- +migrate Up
CREATE TABLE md_ver_licenses (
  id BIGINT PRIMARY KEY NOT NULL,
  version_id BIGINT NOT NULL,
  name VARCHAR(255) NOT NULL,
  source VARCHAR(20) NULL,
  modified BIGINT NOT NULL,
  CONSTRAINT md_ver_licenses_versions_fk FOREIGN KEY (version_id) REFERENCES md_versions (id)
) DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;
CREATE INDEX md_ver_licenses_name_idx ON md_ver_licenses (name);
CREATE INDEX md_ver_licenses_version_id_idx ON md_ver_licenses (version_id);
