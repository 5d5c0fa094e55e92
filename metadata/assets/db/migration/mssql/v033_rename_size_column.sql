-- The version size column gets an unambiguous name
-- +migrate Up
EXEC sp_rename 'md_versions.size' , 'version_size', 'COLUMN';
