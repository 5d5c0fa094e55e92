-- Repositories that hold a version, with the lead file path
-- +migrate Up
-- +migrate StatementBegin
CREATE TABLE md_ver_repos (
  id NUMBER(19,0) NOT NULL,
  version_id NUMBER(19,0) NOT NULL,
  repo_id NUMBER(19,0) NOT NULL,
  lead_file_path VARCHAR2(2048) NULL,
  lead_hash VARCHAR2(64) NULL,
  PRIMARY KEY ( id ),
  CONSTRAINT md_ver_repos_versions_fk FOREIGN KEY (version_id) REFERENCES md_versions (id)
)
-- +migrate StatementEnd
-- +migrate StatementBegin
CREATE INDEX md_ver_repos_lead_hash_idx ON md_ver_repos (lead_hash)
-- +migrate StatementEnd
-- +migrate StatementBegin
CREATE INDEX md_ver_repos_repo_id_idx ON md_ver_repos (repo_id)
-- +migrate StatementEnd
-- +migrate StatementBegin
CREATE INDEX md_ver_repos_version_id_idx ON md_ver_repos (version_id)
-- +migrate StatementEnd
