-- Known licenses
-- +migrate Up
CREATE TABLE md_licenses (
  id BIGINT PRIMARY KEY NOT NULL,
  name VARCHAR(255) COLLATE Latin1_General_100_BIN2 NOT NULL,
  description VARCHAR(255) NULL,
  url VARCHAR(255) NULL
);
CREATE UNIQUE INDEX md_licenses_name_idx ON md_licenses (name);
