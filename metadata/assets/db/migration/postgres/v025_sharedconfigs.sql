-- Configuration entries shared by the nodes
-- +migrate Up
CREATE TABLE md_configs (
  id BIGINT PRIMARY KEY NOT NULL,
  config_name VARCHAR(255) NOT NULL,
  modified BIGINT NOT NULL,
  data BYTEA NULL
);
CREATE UNIQUE INDEX md_configs_config_name_idx ON md_configs (config_name);
