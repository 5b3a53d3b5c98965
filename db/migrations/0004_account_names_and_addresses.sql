-- Accounts: whether the e-mail address is verified, an address waiting for its verification,
-- and the user name folded for comparison (Unicode NFC, case-folded), which must be unique so
-- that names differing only in case or composition cannot both exist.
--
-- The server fills username_folded with its own folding. Rows that exist already, and rows that
-- a server without that folding still inserts during a rolling upgrade, get lower(NFC(name)) as
-- an approximation. Existing names that collide under it stop the migration with their names.

ALTER TABLE accounts
  ADD COLUMN email_verified boolean NOT NULL DEFAULT false,
  ADD COLUMN pending_email text NOT NULL DEFAULT '',
  ADD COLUMN username_folded text;

DO $$
DECLARE
  clashes text;
BEGIN
  SELECT string_agg(names, '; ' ORDER BY names) INTO clashes
  FROM (SELECT string_agg(quote_literal(username), ', ' ORDER BY username) AS names
        FROM accounts
        GROUP BY lower(normalize(username, NFC))
        HAVING count(*) > 1) AS groups;
  IF clashes IS NOT NULL THEN
    RAISE EXCEPTION 'user names that differ only in case or composition: %', clashes
      USING HINT = 'Rename all but one account of each group (UPDATE accounts SET username = ...), then migrate again.';
  END IF;
END
$$;

UPDATE accounts SET username_folded = lower(normalize(username, NFC));

CREATE FUNCTION accounts_fill_username_folded() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  IF NEW.username_folded IS NULL THEN
    NEW.username_folded := lower(normalize(NEW.username, NFC));
  END IF;
  RETURN NEW;
END
$$;

CREATE TRIGGER accounts_fill_username_folded
  BEFORE INSERT OR UPDATE ON accounts
  FOR EACH ROW EXECUTE FUNCTION accounts_fill_username_folded();

ALTER TABLE accounts ALTER COLUMN username_folded SET NOT NULL;

-- The account store tells a taken name by this constraint name, as by accounts_username_key.
CREATE UNIQUE INDEX accounts_username_folded_key ON accounts (username_folded);
