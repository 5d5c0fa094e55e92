-- Full descriptions of packages
-- +migrate Up
-- +migrate StatementBegin
CREATE TABLE md_pkg_descriptions (
  package_id NUMBER(19,0) NOT NULL,
  description BLOB NULL,
  PRIMARY KEY ( package_id ),
  CONSTRAINT md_descriptions_packages_fk FOREIGN KEY (package_id) REFERENCES md_packages (id)
)
-- +migrate StatementEnd
