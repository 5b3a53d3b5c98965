-- Administrators, disabled accounts, the members list's search, and the activity record.
--
-- is_admin opens /admin (once the account has a second factor on); `members -admin grant NAME`
-- sets it. disabled_at is set
-- while an account may not sign in; its sessions read as ended meanwhile.

ALTER TABLE accounts
  ADD COLUMN is_admin boolean NOT NULL DEFAULT false,
  ADD COLUMN disabled_at timestamp with time zone;

-- The members list: newest first, paged by (created, id).
CREATE INDEX accounts_created_id_idx ON accounts (created, id);

-- The members list's search: a case-insensitive part of the user name, the names or the address,
-- found through trigrams (pg_trgm ships with PostgreSQL; it is a trusted extension, so the
-- database's owner may create it).
CREATE EXTENSION IF NOT EXISTS pg_trgm;

CREATE FUNCTION account_search_text(username text, firstname text, lastname text, email text)
RETURNS text LANGUAGE sql IMMUTABLE PARALLEL SAFE
RETURN lower(username || ' ' || firstname || ' ' || lastname || ' ' || email);

CREATE INDEX accounts_search_trgm_idx ON accounts
  USING gin (account_search_text(username, firstname, lastname, email) gin_trgm_ops);

-- The members list's filter by subscription state finds an account's subscriptions by status.
CREATE INDEX subscriptions_status_account_id_idx ON subscriptions (status, account_id);

-- Admin actions are throttled per administrator, as sign-ins per name.
ALTER TABLE throttle_counts DROP CONSTRAINT throttle_counts_kind_check;
ALTER TABLE throttle_counts ADD CONSTRAINT throttle_counts_kind_check
  CHECK (kind IN ('name', 'addr', 'register', 'mail', 'recipient', 'code', 'pending', 'passkey', 'admin'));

-- Security events of accounts, appended and never changed, except that an account's deletion
-- takes the personal parts (client address, browser, detail) out of its rows, and rows older
-- than ACTIVITY_RETENTION are purged. account_id is the account the event happened to (null
-- once it is deleted); actor_id the administrator who acted, for admin actions.
CREATE TABLE activity (
  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  at timestamp with time zone NOT NULL DEFAULT now(),
  account_id integer REFERENCES accounts (id) ON DELETE SET NULL,
  kind text NOT NULL CHECK (kind ~ '^[a-z_]{1,40}$'),
  client_address text NOT NULL DEFAULT '' CHECK (length(client_address) <= 64),
  browser text NOT NULL DEFAULT '' CHECK (length(browser) <= 80),
  actor_id integer REFERENCES accounts (id) ON DELETE SET NULL,
  detail jsonb NOT NULL DEFAULT '{}' CHECK (octet_length(detail::text) <= 1000)
);

-- An account's recent rows, and the retention purge by age.
CREATE INDEX activity_account_id_at_idx ON activity (account_id, at DESC);
CREATE INDEX activity_at_idx ON activity (at);
-- Deleting an administrator sets actor_id null in its rows.
CREATE INDEX activity_actor_id_idx ON activity (actor_id) WHERE actor_id IS NOT NULL;

-- A deleted account's rows keep what happened and when, without who or from where; its
-- deletion is recorded by number only.
CREATE FUNCTION activity_forget_account() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  UPDATE activity SET client_address = '', browser = '', detail = '{}' WHERE account_id = OLD.id;
  INSERT INTO activity (account_id, kind, detail) VALUES (NULL, 'account_deleted', jsonb_build_object('account', OLD.id));
  RETURN OLD;
END
$$;

CREATE TRIGGER activity_forget_account
  BEFORE DELETE ON accounts
  FOR EACH ROW EXECUTE FUNCTION activity_forget_account();

