-- The second statement names a table that does not exist.
-- +migrate Up
CREATE TABLE fail_first (a INT);
INSERT INTO fail_no_such_table (a) VALUES (1);
CREATE TABLE fail_third (a INT);
