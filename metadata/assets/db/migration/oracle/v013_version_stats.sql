-- Statistics of versions
-- +migrate Up
-- +migrate StatementBegin
CREATE TABLE md_ver_stats (
  version_id NUMBER(19,0) NOT NULL,
  downloads_count NUMBER(19,0) NOT NULL,
  PRIMARY KEY ( version_id )
)
-- +migrate StatementEnd
