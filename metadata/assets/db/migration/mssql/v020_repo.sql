-- Repositories
-- +migrate Up
CREATE TABLE md_repos (
  id BIGINT PRIMARY KEY NOT NULL,
  name VARCHAR(255) COLLATE Latin1_General_100_BIN2 NOT NULL,
  url VARCHAR(255) NULL,
  type VARCHAR(20) NOT NULL
);
CREATE UNIQUE INDEX md_repos_name_idx ON md_repos (name);
