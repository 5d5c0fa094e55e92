-- Vulnerability summaries of packages
-- +migrate Up
CREATE TABLE md_pkg_vulns_sum (
  package_id INTEGER PRIMARY KEY NOT NULL,
  high INTEGER NULL,
  medium INTEGER NULL,
  low INTEGER NULL,
  info INTEGER NULL,
  unknown INTEGER NULL,
  skipped INTEGER NULL,
  CONSTRAINT md_vulns_sum_packages_fk FOREIGN KEY (package_id) REFERENCES md_packages (id)
);
