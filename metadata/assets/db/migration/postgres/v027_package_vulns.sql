-- Vulnerability summaries of packages
-- +migrate Up
CREATE TABLE md_pkg_vulns_sum (
  package_id BIGINT PRIMARY KEY NOT NULL,
  high BIGINT NULL,
  medium BIGINT NULL,
  low BIGINT NULL,
  info BIGINT NULL,
  unknown BIGINT NULL,
  skipped BIGINT NULL,
  CONSTRAINT md_vulns_sum_packages_fk FOREIGN KEY (package_id) REFERENCES md_packages (id)
);
