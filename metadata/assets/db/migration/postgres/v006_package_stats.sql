-- Statistics of packages
-- +migrate Up
CREATE TABLE md_pkg_stats (
  package_id BIGINT PRIMARY KEY NOT NULL,
  followers_count BIGINT NOT NULL,
  downloads_count BIGINT NOT NULL,
  CONSTRAINT md_stats_packages_fk FOREIGN KEY (package_id) REFERENCES md_packages (id)
);
