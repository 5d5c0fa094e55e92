-- Repositories that hold a version, with the lead file path
-- +migrate Up
CREATE TABLE md_ver_repos (
  id INTEGER PRIMARY KEY NOT NULL,
  version_id INTEGER NOT NULL,
  repo_id INTEGER NOT NULL,
  lead_file_path TEXT NULL,
  lead_hash TEXT NULL,
  CONSTRAINT md_ver_repos_versions_fk FOREIGN KEY (version_id) REFERENCES md_versions (id)
);
CREATE INDEX md_ver_repos_lead_hash_idx ON md_ver_repos (lead_hash);
CREATE INDEX md_ver_repos_repo_id_idx ON md_ver_repos (repo_id);
CREATE INDEX md_ver_repos_version_id_idx ON md_ver_repos (version_id);
