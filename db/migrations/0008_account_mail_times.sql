-- When the account was last sent a password reset link and an address verification link. At
-- most one mail of each kind goes to an account per minute; the statement that queues one
-- updates this column only when the last one is older, which PostgreSQL re-checks on the row
-- itself, so two requests at once cannot both send.

ALTER TABLE accounts
  ADD COLUMN reset_mailed_at timestamp with time zone,
  ADD COLUMN verify_mailed_at timestamp with time zone;
