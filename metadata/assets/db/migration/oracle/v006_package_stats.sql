-- Statistics of packages
-- +migrate Up
-- +migrate StatementBegin
CREATE TABLE md_pkg_stats (
  package_id NUMBER(19,0) NOT NULL,
  followers_count NUMBER(19,0) NOT NULL,
  downloads_count NUMBER(19,0) NOT NULL,
  PRIMARY KEY ( package_id ),
  CONSTRAINT md_stats_packages_fk FOREIGN KEY (package_id) REFERENCES md_packages (id)
)
-- +migrate StatementEnd
