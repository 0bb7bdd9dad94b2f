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
--   reader  the integration's reading side: reads events and the counter.
--   pruner  removes events the integration has taken. It cannot touch the
--           counter, so pruning never lets an id be given twice.
GRANT USAGE ON SCHEMA :"schema" TO :"writer", :"reader", :"pruner";

SET search_path TO :"schema";

GRANT SELECT, INSERT ON QUORVANE_EVENTS TO :"writer";
GRANT SELECT, UPDATE ON QUORVANE_CURRENT_EVENT_ID TO :"writer";

GRANT SELECT ON QUORVANE_EVENTS, QUORVANE_CURRENT_EVENT_ID TO :"reader";

GRANT SELECT, DELETE ON QUORVANE_EVENTS TO :"pruner";
GRANT SELECT ON QUORVANE_CURRENT_EVENT_ID TO :"pruner";
