-- Repositories that hold a version, with the lead file path
-- +migrate Up
CREATE TABLE md_ver_repos (
  id BIGINT PRIMARY KEY NOT NULL,
  version_id BIGINT NOT NULL,
  repo_id BIGINT NOT NULL,
  lead_file_path VARCHAR(2048) NULL,
  lead_hash VARCHAR(64) NULL,
  CONSTRAINT md_ver_repos_versions_fk FOREIGN KEY (version_id) REFERENCES md_versions (id)
) DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;
CREATE INDEX md_ver_repos_lead_hash_idx ON md_ver_repos (lead_hash);
CREATE INDEX md_ver_repos_repo_id_idx ON md_ver_repos (repo_id);
CREATE INDEX md_ver_repos_version_id_idx ON md_ver_repos (version_id);
