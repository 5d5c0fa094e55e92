-- Vulnerability summaries of packages
-- +migrate Up
-- +migrate StatementBegin
CREATE TABLE md_pkg_vulns_sum (
  package_id NUMBER(19,0) NOT NULL,
  high NUMBER(19,0) NULL,
  medium NUMBER(19,0) NULL,
  low NUMBER(19,0) NULL,
  info NUMBER(19,0) NULL,
  unknown NUMBER(19,0) NULL,
  skipped NUMBER(19,0) NULL,
  PRIMARY KEY ( package_id ),
  CONSTRAINT md_vulns_sum_packages_fk FOREIGN KEY (package_id) REFERENCES md_packages (id)
)
-- +migrate StatementEnd
