-- Statistics of versions
-- +migrate Up
CREATE TABLE md_ver_stats (
  version_id BIGINT PRIMARY KEY NOT NULL,
  downloads_count BIGINT NOT NULL
);
