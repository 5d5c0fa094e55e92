-- Statistics of packages
-- +migrate Up
CREATE TABLE md_pkg_stats (
  package_id INTEGER PRIMARY KEY NOT NULL,
  followers_count INTEGER NOT NULL,
  downloads_count INTEGER NOT NULL,
  CONSTRAINT md_stats_packages_fk FOREIGN KEY (package_id) REFERENCES md_packages (id)
);
