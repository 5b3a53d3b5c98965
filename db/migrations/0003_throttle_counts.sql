-- Counts of recent attempts, shared by every server process on this database: failed sign-ins
-- per user name ('name') and per client address ('addr'), registrations per address
-- ('register') and mails asked for per address ('mail').
--
-- One row per (kind, key) counts within a fixed window that opens with the first attempt:
--
--   INSERT INTO throttle_counts (kind, key, hits, window_ends_at) VALUES ($1, $2, 1, now() + $3)
--   ON CONFLICT (kind, key) DO UPDATE SET
--     hits = CASE WHEN throttle_counts.window_ends_at <= now() THEN 1 ELSE throttle_counts.hits + 1 END,
--     window_ends_at = CASE WHEN throttle_counts.window_ends_at <= now() THEN excluded.window_ends_at
--                           ELSE throttle_counts.window_ends_at END
--   RETURNING hits, window_ends_at;
--
-- so a key is never held back past the end of the window its first attempt opened, and the
-- purge (DELETE ... WHERE window_ends_at <= now()) is one range of one index for every kind.

CREATE TABLE throttle_counts (
  kind text NOT NULL CHECK (kind IN ('name', 'addr', 'register', 'mail')),
  key text NOT NULL,
  hits integer NOT NULL DEFAULT 0,
  window_ends_at timestamp with time zone NOT NULL,
  PRIMARY KEY (kind, key)
);

CREATE INDEX throttle_counts_window_ends_at_idx ON throttle_counts (window_ends_at);
