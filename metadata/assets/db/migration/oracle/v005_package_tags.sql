-- Tags of packages
-- +migrate Up
-- +migrate StatementBegin
CREATE TABLE md_pkg_tags (
  id NUMBER(19,0) NOT NULL,
  package_id NUMBER(19,0) NOT NULL,
  value VARCHAR2(255) NOT NULL,
  PRIMARY KEY ( id ),
  CONSTRAINT md_tags_packages_fk FOREIGN KEY (package_id) REFERENCES md_packages (id)
)
-- +migrate StatementEnd
-- +migrate StatementBegin
CREATE INDEX md_pkg_tags_package_id_idx ON md_pkg_tags (package_id)
-- +migrate StatementEnd
