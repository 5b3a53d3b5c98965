-- A member's data export lists the mail sent to the account's address (any letter case) within
-- the last 30 days: found through this index rather than by reading the whole outbox, which
-- keeps every row.

CREATE INDEX outbox_recipient_created_idx ON outbox (lower(recipient), created_at);
