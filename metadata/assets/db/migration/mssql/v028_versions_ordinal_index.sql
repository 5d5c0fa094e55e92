-- Versions are sorted by ordinal
-- +migrate Up
CREATE INDEX md_versions_ordinal_idx ON md_versions (ordinal);
