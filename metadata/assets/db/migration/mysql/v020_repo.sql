-- Repositories
-- +migrate Up
CREATE TABLE md_repos (
  id BIGINT PRIMARY KEY NOT NULL,
  name VARCHAR(255) NOT NULL,
  url VARCHAR(255) NULL,
  type VARCHAR(20) NOT NULL
) DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;
CREATE UNIQUE INDEX md_repos_name_idx ON md_repos (name);
