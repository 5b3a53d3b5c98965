-- What the payment service reports about a subscription beyond its status, for the account
-- page: the plan's name, when the current period ends (renewal or end date) and whether the
-- subscription ends then instead of renewing.

ALTER TABLE subscriptions
  ADD COLUMN plan text NOT NULL DEFAULT '',
  ADD COLUMN current_period_end timestamp with time zone,
  ADD COLUMN cancel_at_period_end boolean NOT NULL DEFAULT false;
