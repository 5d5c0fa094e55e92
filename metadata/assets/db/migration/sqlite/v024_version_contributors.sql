-- Contributors of versions
-- +migrate Up
CREATE TABLE md_ver_contributors (
  id INTEGER PRIMARY KEY NOT NULL,
  version_id INTEGER NOT NULL,
  contributor_id INTEGER NOT NULL,
  CONSTRAINT md_ver_cnt_versions_fk FOREIGN KEY (version_id) REFERENCES md_versions (id),
  CONSTRAINT md_ver_cnt_cnt_fk FOREIGN KEY (contributor_id) REFERENCES md_contributors (id)
);
CREATE INDEX md_ver_cnt_contributor_id_idx ON md_ver_contributors (contributor_id);
CREATE INDEX md_ver_cnt_version_id_idx ON md_ver_contributors (version_id);
