-- Longer qualifier and user property values
-- +migrate Up
-- +migrate StatementBegin
ALTER TABLE md_pkg_user_properties MODIFY value VARCHAR2(4000)
-- +migrate StatementEnd
-- +migrate StatementBegin
ALTER TABLE md_pkg_qualifiers MODIFY value VARCHAR2(4000)
-- +migrate StatementEnd
-- +migrate StatementBegin
ALTER TABLE md_ver_user_properties MODIFY value VARCHAR2(4000)
-- +migrate StatementEnd
-- +migrate StatementBegin
ALTER TABLE md_ver_qualifiers MODIFY value VARCHAR2(4000)
-- +migrate StatementEnd
