-- Passkeys (WebAuthn credentials) and the challenges of their ceremonies.
--
-- A passkey row holds only public material: the credential id the authenticator chose, its
-- COSE public key as the authenticator sent it, the key's algorithm and the last signature
-- counter seen. A copy of the table signs nobody in.

CREATE TABLE passkeys (
  id serial PRIMARY KEY,
  credential_id bytea NOT NULL CHECK (length(credential_id) BETWEEN 1 AND 1023),
  account_id integer NOT NULL REFERENCES accounts (id) ON DELETE CASCADE,
  public_key bytea NOT NULL CHECK (length(public_key) BETWEEN 1 AND 2048),
  alg integer NOT NULL CHECK (alg IN (-7, -8, -257)),
  sign_count bigint NOT NULL DEFAULT 0 CHECK (sign_count BETWEEN 0 AND 4294967295),
  name text NOT NULL CHECK (length(name) BETWEEN 1 AND 64),
  created_at timestamp with time zone NOT NULL DEFAULT now(),
  last_used_at timestamp with time zone,
  -- the transports the browser reported, space-separated ("internal hybrid")
  transports text NOT NULL DEFAULT '',
  backup_eligible boolean NOT NULL DEFAULT false,
  backed_up boolean NOT NULL DEFAULT false,
  -- one credential belongs to one account, and is registered once
  CONSTRAINT passkeys_credential_id_key UNIQUE (credential_id)
);

CREATE INDEX passkeys_account_id_idx ON passkeys (account_id);

-- A challenge is 32 random bytes, issued for one purpose (and, for a signed-in member or a
-- pending sign-in, one account), spent by the one statement that deletes it (DELETE ...
-- RETURNING), so two requests presenting it at once cannot both pass; it lapses after five
-- minutes.
CREATE TABLE webauthn_challenges (
  challenge bytea PRIMARY KEY CHECK (length(challenge) = 32),
  purpose text NOT NULL CHECK (purpose IN ('register', 'sign_in', 'second_factor')),
  account_id integer REFERENCES accounts (id) ON DELETE CASCADE,
  expires_at timestamp with time zone NOT NULL
);

CREATE INDEX webauthn_challenges_expires_at_idx ON webauthn_challenges (expires_at);

-- Passkey ceremonies per client address ('passkey') join the throttled kinds, whatever other
-- kinds the constraint allows by now.
DO $$
DECLARE
  kinds text[];
BEGIN
  SELECT array_agg(DISTINCT m[1]) INTO kinds
    FROM pg_constraint c, regexp_matches(pg_get_constraintdef(c.oid), '''([a-z_]+)''', 'g') AS m
   WHERE c.conname = 'throttle_counts_kind_check' AND c.conrelid = 'throttle_counts'::regclass;
  IF NOT ('passkey' = ANY (coalesce(kinds, '{}'))) THEN
    kinds := array_append(coalesce(kinds, '{}'), 'passkey');
  END IF;
  ALTER TABLE throttle_counts DROP CONSTRAINT IF EXISTS throttle_counts_kind_check;
  EXECUTE format('ALTER TABLE throttle_counts ADD CONSTRAINT throttle_counts_kind_check CHECK (kind = ANY (%L::text[]))',
                 kinds);
END
$$;
