-- Vulnerability summaries of versions
-- +migrate Up
CREATE TABLE md_ver_vulns_sum (
  version_id INTEGER PRIMARY KEY NOT NULL,
  high INTEGER NULL,
  medium INTEGER NULL,
  low INTEGER NULL,
  info INTEGER NULL,
  unknown INTEGER NULL,
  skipped INTEGER NULL,
  CONSTRAINT md_ver_vulns_sum_versions_fk FOREIGN KEY (version_id) REFERENCES md_versions (id)
);
