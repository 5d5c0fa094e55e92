-- Foreign keys of version statistics and version repositories
-- +migrate Up
CREATE TABLE md_ver_stats_tmp (
  version_id INTEGER PRIMARY KEY NOT NULL,
  download_count INTEGER NOT NULL,
  CONSTRAINT md_ver_stats_versions_fk FOREIGN KEY (version_id) REFERENCES md_versions (id)
);
INSERT INTO md_ver_stats_tmp (version_id, download_count) SELECT version_id, download_count FROM md_ver_stats;
DROP TABLE md_ver_stats;
ALTER TABLE md_ver_stats_tmp RENAME TO md_ver_stats;
CREATE TABLE md_ver_repos_tmp (
  id INTEGER PRIMARY KEY NOT NULL,
  version_id INTEGER NOT NULL,
  repo_id INTEGER NOT NULL,
  lead_file_path TEXT NULL,
  lead_hash TEXT NULL,
  CONSTRAINT md_ver_repos_versions_fk FOREIGN KEY (version_id) REFERENCES md_versions (id),
  CONSTRAINT md_ver_repos_repos_fk FOREIGN KEY (repo_id) REFERENCES md_repos (id)
);
INSERT INTO md_ver_repos_tmp (id, version_id, repo_id, lead_file_path, lead_hash) SELECT id, version_id, repo_id, lead_file_path, lead_hash FROM md_ver_repos;
DROP TABLE md_ver_repos;
ALTER TABLE md_ver_repos_tmp RENAME TO md_ver_repos;
CREATE INDEX md_ver_repos_lead_hash_idx ON md_ver_repos (lead_hash);
CREATE INDEX md_ver_repos_repo_id_idx ON md_ver_repos (repo_id);
CREATE INDEX md_ver_repos_version_id_idx ON md_ver_repos (version_id);
