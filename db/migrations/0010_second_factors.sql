-- Second factors: an authenticator app's key per account, and single-use recovery codes.
--
-- The key is stored sealed (AES-256-GCM under a key derived from the SECRETS_KEY setting, the
-- account id as associated data; layout in README), so a copy of the database alone gives no
-- codes. last_step is the last time step whose code was accepted: a code is accepted only by
--
--   UPDATE account_totp SET last_step = :step WHERE account_id = :id AND last_step < :step
--
-- which PostgreSQL re-checks on the row itself, so a code (and any earlier one) is refused for
-- the rest of its window by every process, however many arrive at once.

CREATE TABLE account_totp (
  account_id integer PRIMARY KEY REFERENCES accounts (id) ON DELETE CASCADE,
  sealed_key bytea NOT NULL,
  last_step bigint NOT NULL,
  enabled_at timestamp with time zone NOT NULL DEFAULT now()
);

-- Recovery codes: SHA-256 of each code's normal form (50 random bits each), used once.
CREATE TABLE recovery_codes (
  account_id integer NOT NULL REFERENCES accounts (id) ON DELETE CASCADE,
  code_hash bytea NOT NULL,
  created_at timestamp with time zone NOT NULL DEFAULT now(),
  used_at timestamp with time zone,
  PRIMARY KEY (account_id, code_hash)
);

-- Wrong second-factor codes per account ('code') and per pending sign-in ('pending').
ALTER TABLE throttle_counts DROP CONSTRAINT throttle_counts_kind_check;
ALTER TABLE throttle_counts ADD CONSTRAINT throttle_counts_kind_check
  CHECK (kind IN ('name', 'addr', 'register', 'mail', 'recipient', 'code', 'pending'));
