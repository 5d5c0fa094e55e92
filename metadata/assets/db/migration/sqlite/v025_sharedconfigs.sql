-- Configuration entries shared by the nodes
-- +migrate Up
CREATE TABLE md_configs (
  id INTEGER PRIMARY KEY NOT NULL,
  config_name TEXT NOT NULL,
  modified INTEGER NOT NULL,
  data BLOB NULL
);
CREATE UNIQUE INDEX md_configs_config_name_idx ON md_configs (config_name);
