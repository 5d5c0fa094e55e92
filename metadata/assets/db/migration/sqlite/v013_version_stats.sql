-- Statistics of versions
-- +migrate Up
CREATE TABLE md_ver_stats (
  version_id INTEGER PRIMARY KEY NOT NULL,
  downloads_count INTEGER NOT NULL
);
