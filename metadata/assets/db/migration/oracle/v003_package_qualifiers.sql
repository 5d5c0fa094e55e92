-- Qualifiers of packages
-- +migrate Up
-- +migrate StatementBegin
CREATE TABLE md_pkg_qualifiers (
  id NUMBER(19,0) NOT NULL,
  package_id NUMBER(19,0) NOT NULL,
  name VARCHAR2(255) NOT NULL,
  value VARCHAR2(2000) NULL,
  PRIMARY KEY ( id ),
  CONSTRAINT md_qlf_packages_fk FOREIGN KEY (package_id) REFERENCES md_packages (id)
)
-- +migrate StatementEnd
-- +migrate StatementBegin
CREATE INDEX md_pkg_qlf_package_id_idx ON md_pkg_qualifiers (package_id)
-- +migrate StatementEnd
