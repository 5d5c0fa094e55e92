-- Configuration entries shared by the nodes
-- +migrate Up
-- +migrate StatementBegin
CREATE TABLE md_configs (
  id NUMBER(19,0) NOT NULL,
  config_name VARCHAR2(255) NOT NULL,
  modified NUMBER(19,0) NOT NULL,
  data BLOB NULL,
  PRIMARY KEY ( id )
)
-- +migrate StatementEnd
-- +migrate StatementBegin
CREATE UNIQUE INDEX md_configs_config_name_idx ON md_configs (config_name)
-- +migrate StatementEnd
