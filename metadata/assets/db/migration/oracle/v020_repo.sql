-- Repositories
-- +migrate Up
-- +migrate StatementBegin
CREATE TABLE md_repos (
  id NUMBER(19,0) NOT NULL,
  name VARCHAR2(255) NOT NULL,
  url VARCHAR2(255) NULL,
  type VARCHAR2(20) NOT NULL,
  PRIMARY KEY ( id )
)
-- +migrate StatementEnd
-- +migrate StatementBegin
CREATE UNIQUE INDEX md_repos_name_idx ON md_repos (name)
-- +migrate StatementEnd
