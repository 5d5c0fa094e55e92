-- The build target of a file
-- +migrate Up
-- +migrate StatementBegin
ALTER TABLE md_files ADD file_target_id NUMBER(19, 0) CONSTRAINT fk_file_targets REFERENCES md_fil_targets (id)
-- +migrate StatementEnd
