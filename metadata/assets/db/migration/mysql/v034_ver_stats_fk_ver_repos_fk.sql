-- Foreign keys of version statistics and version repositories
-- +migrate Up
ALTER TABLE md_ver_stats ADD CONSTRAINT md_ver_stats_versions_fk FOREIGN KEY (version_id) REFERENCES md_versions (id);
ALTER TABLE md_ver_repos ADD CONSTRAINT md_ver_repos_repos_fk FOREIGN KEY (repo_id) REFERENCES md_repos (id);
