-- Rights on the event store's tables for three roles, after schema.sql has
-- created them. Run as the tables' owner, with the schema that holds the
-- tables and the role names as psql variables:
--
--   psql -v ON_ERROR_STOP=1 -v schema=public -v writer=qv_writer \
--        -v reader=qv_reader -v pruner=qv_pruner -f grants.sql
--
-- The roles must exist (CREATE ROLE ... LOGIN PASSWORD ...) and find the
-- tables through their search_path (ALTER ROLE ... SET search_path, or
-- options=-csearch_path=... in the store address) when the schema is not
-- public.
--
--   writer  the hosts' role (the configured "db user"): reads and advances
--           the counter and adds events. It takes the store's event lock
--           (an advisory lock, which needs no grant).
--   reader  the integration's reading side: reads events, the counter and
--           every consumer's position; registers consumers of its own and
--           advances their positions (qvevents follow --consumer, ack), but
--           cannot move or remove a consumer another role registered.
--   pruner  removes events the integration has taken, and consumers
--           (qvevents consumers --remove). It cannot touch the counter, so
--           pruning never lets an id be given twice.
--
-- Who may change which consumer row is a row-level policy keyed on
-- OWNER_ROLE, which the table fills with CURRENT_USER and which no role
-- here may set: a reader role sees every position (for lag and pruning)
-- and changes only its own. The tables' owner is not bound by the policy.
GRANT USAGE ON SCHEMA :"schema" TO :"writer", :"reader", :"pruner";

SET search_path TO :"schema";

GRANT SELECT, INSERT ON QUORVANE_EVENTS TO :"writer";
GRANT SELECT, UPDATE ON QUORVANE_CURRENT_EVENT_ID TO :"writer";

GRANT SELECT ON QUORVANE_EVENTS, QUORVANE_CURRENT_EVENT_ID TO :"reader";

GRANT SELECT, DELETE ON QUORVANE_EVENTS TO :"pruner";
GRANT SELECT ON QUORVANE_CURRENT_EVENT_ID TO :"pruner";

GRANT SELECT, INSERT (CONSUMER_NAME, POSITION, ACKED_AT), UPDATE (POSITION, ACKED_AT)
    ON QUORVANE_CONSUMERS TO :"reader";
GRANT SELECT, DELETE ON QUORVANE_CONSUMERS TO :"pruner";

ALTER TABLE QUORVANE_CONSUMERS ENABLE ROW LEVEL SECURITY;
DROP POLICY IF EXISTS consumers_seen ON QUORVANE_CONSUMERS;
DROP POLICY IF EXISTS consumers_registered ON QUORVANE_CONSUMERS;
DROP POLICY IF EXISTS consumers_advanced ON QUORVANE_CONSUMERS;
DROP POLICY IF EXISTS consumers_removed ON QUORVANE_CONSUMERS;
CREATE POLICY consumers_seen ON QUORVANE_CONSUMERS FOR SELECT USING (true);
CREATE POLICY consumers_registered ON QUORVANE_CONSUMERS FOR INSERT
    WITH CHECK (OWNER_ROLE = CURRENT_USER);
CREATE POLICY consumers_advanced ON QUORVANE_CONSUMERS FOR UPDATE
    USING (OWNER_ROLE = CURRENT_USER) WITH CHECK (OWNER_ROLE = CURRENT_USER);
CREATE POLICY consumers_removed ON QUORVANE_CONSUMERS FOR DELETE TO :"pruner" USING (true);
