-- A file is its name and SHA-256; a file has each qualifier name once
-- +migrate Up
CREATE UNIQUE INDEX md_files_sha256_name_idx ON md_files (name, sha256);
CREATE UNIQUE INDEX md_fil_unique_idx ON md_fil_qualifiers (file_id, name);
DROP INDEX md_fil_qlf_file_id_idx;
DROP INDEX md_fil_qlf_name_idx;
