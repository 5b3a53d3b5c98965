-- Sessions that end. The signed cookie carries the account's session generation and a random
-- sign-in id: raising the generation ends every session of an account, and a sign-in id listed
-- here has been signed out. A listed id is kept only until its cookie would have expired anyway.

ALTER TABLE accounts ADD COLUMN session_generation integer NOT NULL DEFAULT 0;

CREATE TABLE ended_sign_ins (
  sign_in_id text PRIMARY KEY,
  account_id integer NOT NULL REFERENCES accounts (id) ON DELETE CASCADE,
  -- when a cookie of this sign-in would have expired; the row may be purged after it
  expires_at timestamp with time zone NOT NULL
);

-- The purge deletes by expiry.
CREATE INDEX ended_sign_ins_expires_at_idx ON ended_sign_ins (expires_at);
