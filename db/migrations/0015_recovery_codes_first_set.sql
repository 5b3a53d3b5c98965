-- The first recovery codes of an account whose first second factor is a passkey: the browser is
-- sent on to a page (GET /account/recovery-codes/new) that makes them in one statement, only
-- while the account has none. Two such requests at once (two tabs) both see no codes in their
-- snapshots; to let only one of them make a set, one row of a set made there carries first_set,
-- and an account may hold one such row: the second request's row conflicts with the first's
-- (waiting for it to commit), and its other rows are inserted only when that row was.
--
-- Every other way of storing codes (a new set, turning the last factor off) deletes all of an
-- account's rows first, so the flag never outlives the set it came with.

ALTER TABLE recovery_codes ADD COLUMN first_set boolean NOT NULL DEFAULT false;
CREATE UNIQUE INDEX recovery_codes_one_first_set ON recovery_codes (account_id) WHERE first_set;
