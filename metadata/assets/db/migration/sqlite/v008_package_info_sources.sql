-- Information sources of packages
-- +migrate Up
CREATE TABLE md_pkg_info_sources (
  id INTEGER PRIMARY KEY NOT NULL,
  package_id INTEGER NOT NULL,
  source_id INTEGER NOT NULL,
  modified INTEGER NOT NULL,
  CONSTRAINT md_ins_packages_fk FOREIGN KEY (package_id) REFERENCES md_packages (id),
  CONSTRAINT md_ins_sources_fk FOREIGN KEY (source_id) REFERENCES md_sources (id)
);
CREATE INDEX md_pkg_ins_package_id_idx ON md_pkg_info_sources (package_id);
CREATE INDEX md_pkg_ins_source_id_idx ON md_pkg_info_sources (source_id);
