-- The two functions the hosts call for each event, in the first schema of
-- the role's search_path, beside the tables. A host that finds them calls
-- them; one that does not runs the same statements itself, so a store
-- works without them. The library runs this text when it opens a store
-- that lacks them, under the same advisory lock as schema.sql; a DBA may
-- run it by hand after schema.sql (psql -v ON_ERROR_STOP=1 -f
-- functions.sql), after which the writer role needs no CREATE right.
-- Running it again changes nothing: a function already there stays as it
-- is.
--
-- Why functions: PL/pgSQL keeps the plans of its statements for the life
-- of the server connection, so that the statements run while the event
-- lock is held are not parsed and planned again at every event. The
-- functions run with the caller's rights and find the tables through the
-- caller's search_path, as the statements do; nothing else outlives a
-- transaction, so they work through a pooler in transaction mode.
--
-- QUORVANE_NEXT_EVENT_ID(): takes the store's event lock (a transaction-
-- scoped advisory lock, keyed on the counter table) and returns the
-- counter rows, locked, as text. The read is a statement of its own after
-- the lock, so that it sees the commit of the lock's last holder.
--
-- QUORVANE_ADD_EVENT(next, id, obj_name, obj_key, obj_verb, priority,
-- comment, created_at): sets the counter to next and inserts the event
-- once for each counter row it set; returns how many it inserted (1, or 0
-- when no counter row was set, and then nothing is stored).
DO $create$
BEGIN
    IF to_regprocedure('QUORVANE_NEXT_EVENT_ID()') IS NULL THEN
        CREATE FUNCTION QUORVANE_NEXT_EVENT_ID() RETURNS SETOF text
        LANGUAGE plpgsql VOLATILE AS $body$
        BEGIN
            PERFORM pg_advisory_xact_lock(1364608342,
                'QUORVANE_CURRENT_EVENT_ID'::text::regclass::oid::integer);
            RETURN QUERY
                SELECT CURRENT_EVENT_ID::text FROM QUORVANE_CURRENT_EVENT_ID FOR UPDATE;
        END
        $body$;
    END IF;
    IF to_regprocedure('QUORVANE_ADD_EVENT(bigint, bigint, text, text, text, text, text, text)')
            IS NULL THEN
        CREATE FUNCTION QUORVANE_ADD_EVENT(bigint, bigint, text, text, text, text, text, text)
        RETURNS bigint LANGUAGE plpgsql VOLATILE AS $body$
        DECLARE
            added bigint;
        BEGIN
            WITH advanced AS (
                UPDATE QUORVANE_CURRENT_EVENT_ID SET CURRENT_EVENT_ID = $1 RETURNING 1)
            INSERT INTO QUORVANE_EVENTS (EVENT_ID, OBJ_NAME, OBJ_KEY, OBJ_VERB, PRIORITY,
                COMMENT, CREATED_AT)
                SELECT $2, $3, $4, $5, $6, $7, $8 FROM advanced;
            GET DIAGNOSTICS added = ROW_COUNT;
            RETURN added;
        END
        $body$;
    END IF;
END
$create$;
