-- Qualifiers of versions
-- +migrate Up
CREATE TABLE md_ver_qualifiers (
  id BIGINT PRIMARY KEY NOT NULL,
  version_id BIGINT NOT NULL,
  name VARCHAR(255) NOT NULL,
  value VARCHAR(2000) NULL,
  CONSTRAINT md_ver_qlf_versions_fk FOREIGN KEY (version_id) REFERENCES md_versions (id)
);
CREATE INDEX md_ver_qlf_name_idx ON md_ver_qualifiers (name);
CREATE INDEX md_ver_qlf_version_id_idx ON md_ver_qualifiers (version_id);
