-- +migrate Up
CREATE TABLE fail_zero (a INT);
