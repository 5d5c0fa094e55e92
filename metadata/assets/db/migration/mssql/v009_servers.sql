-- Nodes of the service
-- +migrate Up
CREATE TABLE md_servers (
  id VARCHAR(255) PRIMARY KEY NOT NULL,
  created BIGINT NOT NULL,
  modified BIGINT NOT NULL,
  version VARCHAR(255) NULL,
  last_heartbeat BIGINT NOT NULL,
  base_url VARCHAR(255) NOT NULL,
  node_unique_id BIGINT NOT NULL
);
CREATE UNIQUE INDEX md_servers_node_unique_id_idx ON md_servers (node_unique_id);
