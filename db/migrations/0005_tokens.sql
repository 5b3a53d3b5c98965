-- Password reset and e-mail verification tokens. Only the SHA-256 of a token is stored (64
-- lowercase hex digits), so the table alone cannot be used to reset a password. A token is
-- used once (used_at) and valid until expires_at; verify tokens name the address they verify.

CREATE TABLE tokens (
  token_hash text PRIMARY KEY CHECK (token_hash ~ '^[0-9a-f]{64}$'),
  account_id integer NOT NULL REFERENCES accounts (id) ON DELETE CASCADE,
  kind text NOT NULL CHECK (kind IN ('reset', 'verify')),
  -- the address a verify token confirms; empty for reset tokens
  email text NOT NULL DEFAULT '',
  expires_at timestamp with time zone NOT NULL,
  used_at timestamp with time zone,
  created_at timestamp with time zone NOT NULL DEFAULT now()
);

-- A new token replaces the account's older ones of its kind, and the newest one tells whether
-- a mail went out within the last minute.
CREATE INDEX tokens_account_id_kind_idx ON tokens (account_id, kind, created_at);
-- The purge deletes by expiry.
CREATE INDEX tokens_expires_at_idx ON tokens (expires_at);
