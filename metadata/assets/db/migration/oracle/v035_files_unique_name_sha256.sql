-- A file is its name and SHA-256; a file has each qualifier name once
-- +migrate Up
-- +migrate StatementBegin
CREATE UNIQUE INDEX md_files_sha256_name_idx ON md_files (name, sha256)
-- +migrate StatementEnd
-- +migrate StatementBegin
CREATE UNIQUE INDEX md_fil_unique_idx ON md_fil_qualifiers (file_id, name)
-- +migrate StatementEnd
-- +migrate StatementBegin
DROP INDEX md_fil_qlf_file_id_idx
-- +migrate StatementEnd
-- +migrate StatementBegin
DROP INDEX md_fil_qlf_name_idx
-- +migrate StatementEnd
