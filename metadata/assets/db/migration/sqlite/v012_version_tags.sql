-- Tags of versions
-- +migrate Up
CREATE TABLE md_ver_tags (
  id INTEGER PRIMARY KEY NOT NULL,
  version_id INTEGER NOT NULL,
  value TEXT NOT NULL,
  CONSTRAINT md_ver_tags_versions_fk FOREIGN KEY (version_id) REFERENCES md_versions (id)
);
CREATE INDEX md_ver_tags_value_idx ON md_ver_tags (value);
CREATE INDEX md_ver_tags_version_id_idx ON md_ver_tags (version_id);
