-- Vulnerability summaries of versions
-- +migrate Up
-- +migrate StatementBegin
CREATE TABLE md_ver_vulns_sum (
  version_id NUMBER(19,0) NOT NULL,
  high NUMBER(19,0) NULL,
  medium NUMBER(19,0) NULL,
  low NUMBER(19,0) NULL,
  info NUMBER(19,0) NULL,
  unknown NUMBER(19,0) NULL,
  skipped NUMBER(19,0) NULL,
  PRIMARY KEY ( version_id ),
  CONSTRAINT md_ver_vulns_sum_versions_fk FOREIGN KEY (version_id) REFERENCES md_versions (id)
)
-- +migrate StatementEnd
