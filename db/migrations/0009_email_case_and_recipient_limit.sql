-- E-mail addresses are one address whatever the letter case of any part, as every large
-- provider treats them: no two accounts share one in different case, and mail is counted per
-- recipient by the address lower-cased as a whole.
--
-- Accounts that already share an address in different case stop the migration before anything
-- changes, naming their ids, so that the owner can decide which keeps it; nothing is rewritten.

DO $$
DECLARE
  clashes text;
BEGIN
  SELECT string_agg(ids, '; ' ORDER BY ids) INTO clashes
  FROM (SELECT string_agg(id::text, ', ' ORDER BY id) AS ids
        FROM accounts
        WHERE email <> ''
        GROUP BY lower(email)
        HAVING count(*) > 1) AS groups;
  IF clashes IS NOT NULL THEN
    RAISE EXCEPTION 'accounts sharing an e-mail address in different letter case (ids of each group): %', clashes
      USING HINT = 'Give all but one account of each group another address (UPDATE accounts SET email = ... WHERE id = ...), then migrate again.';
  END IF;
END
$$;

-- The account store tells a taken address by this constraint name, as by accounts_email_key.
CREATE UNIQUE INDEX accounts_email_lower_key ON accounts (lower(email)) WHERE email <> '';

-- Mails per recipient address ('recipient'), whatever asked for them.
ALTER TABLE throttle_counts DROP CONSTRAINT throttle_counts_kind_check;
ALTER TABLE throttle_counts ADD CONSTRAINT throttle_counts_kind_check
  CHECK (kind IN ('name', 'addr', 'register', 'mail', 'recipient'));

-- At most 5 mails an hour go to one address (lower-cased as a whole), whatever queued them: a
-- registration, a reset, a verification or a change notice. The count is taken as the row is
-- written, in the statement that queues it, so mails queued at once are counted one by one. A
-- mail over the limit is kept as given up, with the reason and without its body, so the outbox
-- still says who asked for what and when; the sender never delivers it.
CREATE FUNCTION outbox_count_recipient() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
  sent integer;
BEGIN
  INSERT INTO throttle_counts (kind, key, hits, window_ends_at)
  VALUES ('recipient', lower(NEW.recipient), 1, now() + interval '1 hour')
  ON CONFLICT (kind, key) DO UPDATE SET
    hits = CASE WHEN throttle_counts.window_ends_at <= now() THEN 1 ELSE throttle_counts.hits + 1 END,
    window_ends_at = CASE WHEN throttle_counts.window_ends_at <= now() THEN excluded.window_ends_at
                          ELSE throttle_counts.window_ends_at END
  RETURNING hits INTO sent;
  IF sent > 5 THEN
    NEW.body := NULL;
    NEW.gave_up_at := now();
    NEW.last_error := 'not sent: more than 5 mails to this address within an hour';
  END IF;
  RETURN NEW;
END
$$;

CREATE TRIGGER outbox_count_recipient
  BEFORE INSERT ON outbox
  FOR EACH ROW WHEN (NEW.sent_at IS NULL AND NEW.gave_up_at IS NULL)
  EXECUTE FUNCTION outbox_count_recipient();
