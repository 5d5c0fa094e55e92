-- Statistics columns in the singular
-- +migrate Up
-- +migrate StatementBegin
ALTER TABLE md_pkg_stats RENAME COLUMN downloads_count TO download_count
-- +migrate StatementEnd
-- +migrate StatementBegin
ALTER TABLE md_pkg_stats RENAME COLUMN followers_count TO follower_count
-- +migrate StatementEnd
-- +migrate StatementBegin
ALTER TABLE md_ver_stats RENAME COLUMN downloads_count TO download_count
-- +migrate StatementEnd
