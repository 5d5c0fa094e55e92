-- Statistics columns in the singular
-- +migrate Up
EXEC sp_rename 'md_pkg_stats.downloads_count' , 'download_count', 'COLUMN';
EXEC sp_rename 'md_pkg_stats.followers_count' , 'follower_count', 'COLUMN';
EXEC sp_rename 'md_ver_stats.downloads_count' , 'download_count', 'COLUMN';
