-- Information sources of packages
-- +migrate Up
-- +migrate StatementBegin
CREATE TABLE md_pkg_info_sources (
  id NUMBER(19,0) NOT NULL,
  package_id NUMBER(19,0) NOT NULL,
  source_id NUMBER(19,0) NOT NULL,
  modified NUMBER(19,0) NOT NULL,
  PRIMARY KEY ( id ),
  CONSTRAINT md_ins_packages_fk FOREIGN KEY (package_id) REFERENCES md_packages (id),
  CONSTRAINT md_ins_sources_fk FOREIGN KEY (source_id) REFERENCES md_sources (id)
)
-- +migrate StatementEnd
-- +migrate StatementBegin
CREATE INDEX md_pkg_ins_package_id_idx ON md_pkg_info_sources (package_id)
-- +migrate StatementEnd
-- +migrate StatementBegin
CREATE INDEX md_pkg_ins_source_id_idx ON md_pkg_info_sources (source_id)
-- +migrate StatementEnd
