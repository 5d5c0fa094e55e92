-- Versions are sorted by ordinal
-- +migrate Up
-- +migrate StatementBegin
CREATE INDEX md_versions_ordinal_idx ON md_versions (ordinal)
-- +migrate StatementEnd
