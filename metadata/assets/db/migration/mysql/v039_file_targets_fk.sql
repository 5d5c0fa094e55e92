-- The build target of a file
-- +migrate Up
ALTER TABLE md_files ADD COLUMN file_target_id BIGINT,
  ADD CONSTRAINT fk_file_targets FOREIGN KEY (file_target_id) REFERENCES md_fil_targets (id);
