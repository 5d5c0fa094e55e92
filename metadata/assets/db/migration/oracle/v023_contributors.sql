-- Contributors
-- +migrate Up
-- +migrate StatementBegin
CREATE TABLE md_contributors (
  id NUMBER(19,0) NOT NULL,
  name VARCHAR2(255) NOT NULL,
  type VARCHAR2(255) NOT NULL,
  email VARCHAR2(255) NULL,
  url VARCHAR2(255) NULL,
  PRIMARY KEY ( id )
)
-- +migrate StatementEnd
-- +migrate StatementBegin
CREATE UNIQUE INDEX md_cnt_name_idx ON md_contributors (name)
-- +migrate StatementEnd
