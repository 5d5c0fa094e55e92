-- The build target of a file
-- +migrate Up
ALTER TABLE md_files ADD COLUMN file_target_id BIGINT CONSTRAINT fk_file_targets REFERENCES md_fil_targets (id);
