-- Vulnerability summaries of versions
-- +migrate Up
CREATE TABLE md_ver_vulns_sum (
  version_id BIGINT PRIMARY KEY NOT NULL,
  high BIGINT NULL,
  medium BIGINT NULL,
  low BIGINT NULL,
  info BIGINT NULL,
  unknown BIGINT NULL,
  skipped BIGINT NULL,
  CONSTRAINT md_ver_vulns_sum_versions_fk FOREIGN KEY (version_id) REFERENCES md_versions (id)
) DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;
