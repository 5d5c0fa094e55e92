-- Information sources
-- +migrate Up
CREATE TABLE md_sources (
  id BIGINT PRIMARY KEY NOT NULL,
  name VARCHAR(255) COLLATE Latin1_General_100_BIN2 NOT NULL,
  url VARCHAR(255) NOT NULL
);
CREATE UNIQUE INDEX md_sources_name_idx ON md_sources (name);
