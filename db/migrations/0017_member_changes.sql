-- Every change to what a signed-in page reads of an account is announced on the channel
-- "member_changed" with the account's id as the payload, whoever makes it (any server process,
-- psql, a migration). Each server process listens on a connection of its own and drops what it
-- keeps in memory of the accounts named (see models/member_cache.h). PostgreSQL sends a
-- transaction's notifications when it commits, once per distinct payload, and never for a
-- transaction rolled back.
--
-- The tables: the account itself, its subscriptions, its ended sign-ins and its list of
-- sign-ins (whether a cookie still holds), its second factors and passkeys and its activity
-- (the account page's cards). An INSERT into accounts names no account anything was kept of,
-- so only its UPDATE and DELETE are announced.

CREATE FUNCTION announce_member_change() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
  changed integer;
BEGIN
  IF TG_TABLE_NAME = 'accounts' THEN
    changed := CASE WHEN TG_OP = 'DELETE' THEN OLD.id ELSE NEW.id END;
  ELSIF TG_OP = 'DELETE' THEN
    changed := OLD.account_id;
  ELSE
    changed := NEW.account_id;
    -- A row moved to another account changes the one it left too.
    IF TG_OP = 'UPDATE' AND OLD.account_id IS DISTINCT FROM NEW.account_id AND OLD.account_id IS NOT NULL THEN
      PERFORM pg_notify('member_changed', OLD.account_id::text);
    END IF;
  END IF;
  IF changed IS NOT NULL THEN
    PERFORM pg_notify('member_changed', changed::text);
  END IF;
  RETURN NULL;
END
$$;

CREATE TRIGGER accounts_announce AFTER UPDATE OR DELETE ON accounts
  FOR EACH ROW EXECUTE FUNCTION announce_member_change();
CREATE TRIGGER subscriptions_announce AFTER INSERT OR UPDATE OR DELETE ON subscriptions
  FOR EACH ROW EXECUTE FUNCTION announce_member_change();
CREATE TRIGGER ended_sign_ins_announce AFTER INSERT OR UPDATE ON ended_sign_ins
  FOR EACH ROW EXECUTE FUNCTION announce_member_change();
CREATE TRIGGER sign_ins_announce AFTER INSERT OR UPDATE OR DELETE ON sign_ins
  FOR EACH ROW EXECUTE FUNCTION announce_member_change();
CREATE TRIGGER account_totp_announce AFTER INSERT OR UPDATE OR DELETE ON account_totp
  FOR EACH ROW EXECUTE FUNCTION announce_member_change();
CREATE TRIGGER recovery_codes_announce AFTER INSERT OR UPDATE OR DELETE ON recovery_codes
  FOR EACH ROW EXECUTE FUNCTION announce_member_change();
CREATE TRIGGER passkeys_announce AFTER INSERT OR UPDATE OR DELETE ON passkeys
  FOR EACH ROW EXECUTE FUNCTION announce_member_change();
CREATE TRIGGER activity_announce AFTER INSERT OR UPDATE OR DELETE ON activity
  FOR EACH ROW EXECUTE FUNCTION announce_member_change();
