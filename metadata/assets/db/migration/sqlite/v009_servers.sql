-- Nodes of the service
-- +migrate Up
CREATE TABLE md_servers (
  id TEXT PRIMARY KEY NOT NULL,
  created INTEGER NOT NULL,
  modified INTEGER NOT NULL,
  version TEXT NULL,
  last_heartbeat INTEGER NOT NULL,
  base_url TEXT NOT NULL,
  node_unique_id INTEGER NOT NULL
);
CREATE UNIQUE INDEX md_servers_node_unique_id_idx ON md_servers (node_unique_id);
