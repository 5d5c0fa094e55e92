-- Information sources
-- +migrate Up
-- +migrate StatementBegin
CREATE TABLE md_sources (
  id NUMBER(19,0) NOT NULL,
  name VARCHAR2(255) NOT NULL,
  url VARCHAR2(255) NOT NULL,
  PRIMARY KEY ( id )
)
-- +migrate StatementEnd
-- +migrate StatementBegin
CREATE UNIQUE INDEX md_sources_name_idx ON md_sources (name)
-- +migrate StatementEnd
