-- Statistics columns in the singular
-- +migrate Up
ALTER TABLE md_pkg_stats CHANGE COLUMN downloads_count download_count BIGINT NOT NULL;
ALTER TABLE md_pkg_stats CHANGE COLUMN followers_count follower_count BIGINT NOT NULL;
ALTER TABLE md_ver_stats CHANGE COLUMN downloads_count download_count BIGINT NOT NULL;
