-- Where members are signed in, the browsers each account has signed in from, and when each kind
-- of security notice last went to an account.
--
-- sign_ins lists the live sign-ins: one row per sign-in id (the "sid" of the session cookie),
-- written at sign-in, or by the sign-in check for a valid cookie that has no row (a sign-in made
-- before this table existed, which so stays signed in and appears in the list from its next
-- page). Ending a sign-in deletes its row in the statement that records it in ended_sign_ins,
-- which stays the record the sign-in check reads: the previous version of the server reads and
-- writes only that table, so both versions agree on who is signed out while an upgrade rolls.
-- Rows of an older session generation (signed out everywhere, password changed) or older than
-- the session lifetime are not listed and are purged in bounded batches at sign-in.

CREATE TABLE sign_ins (
  id text PRIMARY KEY,
  account_id integer NOT NULL REFERENCES accounts (id) ON DELETE CASCADE,
  -- the account's session generation the cookie carries
  generation integer NOT NULL,
  created timestamp with time zone NOT NULL DEFAULT now(),
  -- moved on by the sign-in check at most once an hour
  last_seen timestamp with time zone NOT NULL DEFAULT now(),
  -- the client address at sign-in, and a short description of the browser ("Firefox on Linux")
  address text NOT NULL DEFAULT '' CHECK (length(address) <= 64),
  browser text NOT NULL DEFAULT '' CHECK (length(browser) <= 64),
  -- whether the sign-in passed a second factor
  second_factor boolean NOT NULL DEFAULT false
);

-- The list of an account, newest first; the purge by age.
CREATE INDEX sign_ins_account_id_idx ON sign_ins (account_id, last_seen);
CREATE INDEX sign_ins_created_idx ON sign_ins (created);

-- Browsers an account has signed in from: the SHA-256 (hex) of the random value of the
-- browser's long-lived "device" cookie, so the table alone cannot pose as a known browser.
CREATE TABLE known_browsers (
  account_id integer NOT NULL REFERENCES accounts (id) ON DELETE CASCADE,
  device_hash text NOT NULL CHECK (device_hash ~ '^[0-9a-f]{64}$'),
  first_seen timestamp with time zone NOT NULL DEFAULT now(),
  last_seen timestamp with time zone NOT NULL DEFAULT now(),
  PRIMARY KEY (account_id, device_hash)
);

-- The purge of browsers not seen for longer than the cookie lives.
CREATE INDEX known_browsers_last_seen_idx ON known_browsers (last_seen);

-- When a security notice of each kind last went to an account. A notice is queued by the
-- statement that moves sent_at on, and only when the last one is a minute old or more:
--
--   INSERT INTO security_notice_times (account_id, kind, sent_at) VALUES ($1, $2, now())
--   ON CONFLICT (account_id, kind) DO UPDATE SET sent_at = now()
--   WHERE security_notice_times.sent_at <= now() - interval '60 seconds' RETURNING account_id
--
-- PostgreSQL re-checks the condition on the row itself, so two requests at once send one mail.
CREATE TABLE security_notice_times (
  account_id integer NOT NULL REFERENCES accounts (id) ON DELETE CASCADE,
  kind text NOT NULL CHECK (kind ~ '^[a-z_]{1,64}$'),
  sent_at timestamp with time zone NOT NULL,
  PRIMARY KEY (account_id, kind)
);
