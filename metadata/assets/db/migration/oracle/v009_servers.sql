-- Nodes of the service
-- +migrate Up
-- +migrate StatementBegin
CREATE TABLE md_servers (
  id VARCHAR2(255) NOT NULL,
  created NUMBER(19,0) NOT NULL,
  modified NUMBER(19,0) NOT NULL,
  version VARCHAR2(255) NULL,
  last_heartbeat NUMBER(19,0) NOT NULL,
  base_url VARCHAR2(255) NOT NULL,
  node_unique_id NUMBER(19,0) NOT NULL,
  PRIMARY KEY ( id )
)
-- +migrate StatementEnd
-- +migrate StatementBegin
CREATE UNIQUE INDEX md_servers_node_unique_id_idx ON md_servers (node_unique_id)
-- +migrate StatementEnd
