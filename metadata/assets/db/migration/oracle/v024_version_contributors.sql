-- Contributors of versions
-- +migrate Up
-- +migrate StatementBegin
CREATE TABLE md_ver_contributors (
  id NUMBER(19,0) NOT NULL,
  version_id NUMBER(19,0) NOT NULL,
  contributor_id NUMBER(19,0) NOT NULL,
  PRIMARY KEY ( id ),
  CONSTRAINT md_ver_cnt_versions_fk FOREIGN KEY (version_id) REFERENCES md_versions (id),
  CONSTRAINT md_ver_cnt_cnt_fk FOREIGN KEY (contributor_id) REFERENCES md_contributors (id)
)
-- +migrate StatementEnd
-- +migrate StatementBegin
CREATE INDEX md_ver_cnt_contributor_id_idx ON md_ver_contributors (contributor_id)
-- +migrate StatementEnd
-- +migrate StatementBegin
CREATE INDEX md_ver_cnt_version_id_idx ON md_ver_contributors (version_id)
-- +migrate StatementEnd
