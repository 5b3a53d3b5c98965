-- Mail waiting to be sent, and what became of it. The application writes a row in the same
-- transaction as the cause of the mail; the sender in each server process claims due rows,
-- delivers them and records the outcome. Once a mail is delivered or given up its body (which
-- holds a link that must not outlive it) is cleared; the row keeps who, what kind, when and why.

CREATE TABLE outbox (
  id bigserial PRIMARY KEY,
  recipient text NOT NULL,
  -- what the mail is for, e.g. 'password_reset' or 'verify_email'
  kind text NOT NULL,
  subject text NOT NULL,
  -- NULL once the mail was delivered or given up
  body text NULL,
  created_at timestamp with time zone NOT NULL DEFAULT now(),
  -- not before this time; moved on after each failed attempt
  next_attempt_at timestamp with time zone NOT NULL DEFAULT now(),
  attempts integer NOT NULL DEFAULT 0,
  -- a sender working on the row holds it until then; a process that died lets it go this way
  claimed_until timestamp with time zone NULL,
  sent_at timestamp with time zone NULL,
  gave_up_at timestamp with time zone NULL,
  -- why the last attempt failed; empty while none did
  last_error text NOT NULL DEFAULT '',
  CONSTRAINT outbox_one_outcome CHECK (sent_at IS NULL OR gave_up_at IS NULL),
  CONSTRAINT outbox_body_until_done CHECK (body IS NOT NULL OR sent_at IS NOT NULL OR gave_up_at IS NOT NULL)
);

-- The sender's search: rows still to deliver, by when they are due.
CREATE INDEX outbox_pending_idx ON outbox (next_attempt_at) WHERE sent_at IS NULL AND gave_up_at IS NULL;
