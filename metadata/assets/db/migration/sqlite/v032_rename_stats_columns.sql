-- Statistics columns in the singular
-- +migrate Up
ALTER TABLE md_pkg_stats RENAME COLUMN downloads_count TO download_count;
ALTER TABLE md_pkg_stats RENAME COLUMN followers_count TO follower_count;
ALTER TABLE md_ver_stats RENAME COLUMN downloads_count TO download_count;
