-- The event store's tables on a PostgreSQL server, in the first schema of
-- the role's search_path. The library runs this text itself, in one
-- transaction under an advisory lock, when it finds the tables absent; a DBA
-- may run it ahead of time (psql -v ON_ERROR_STOP=1 -f schema.sql), after
-- which the writer role needs no CREATE right. Running it again changes
-- nothing: the counter of a new store is seeded once, one past the highest
-- stored id (1 when there is none).
--
-- EVENT_ID is the table's primary key: no two events can share an id. The
-- store refuses to open tables that differ from this shape.
CREATE TABLE IF NOT EXISTS QUORVANE_EVENTS (
    EVENT_ID BIGINT PRIMARY KEY,
    OBJ_NAME TEXT,
    OBJ_KEY TEXT,
    OBJ_VERB TEXT,
    PRIORITY TEXT,
    COMMENT TEXT,
    CREATED_AT TEXT
);
CREATE TABLE IF NOT EXISTS QUORVANE_CURRENT_EVENT_ID (
    CURRENT_EVENT_ID BIGINT NOT NULL
);
INSERT INTO QUORVANE_CURRENT_EVENT_ID (CURRENT_EVENT_ID)
    SELECT (SELECT COALESCE(MAX(EVENT_ID), 0) + 1 FROM QUORVANE_EVENTS)
    WHERE NOT EXISTS (SELECT 1 FROM QUORVANE_CURRENT_EVENT_ID);

-- The positions of named consumers (readers of the events): the highest id
-- each has acknowledged, which only moves forward, and when it last moved
-- (UTC, as CREATED_AT). OWNER_ROLE is the role that registered the
-- consumer: grants.sql lets a reader role advance only its own. The store
-- never reads this table; qvevents creates it with this very statement
-- when it is absent.
CREATE TABLE IF NOT EXISTS QUORVANE_CONSUMERS (
    CONSUMER_NAME TEXT PRIMARY KEY,
    POSITION BIGINT NOT NULL,
    ACKED_AT TEXT,
    OWNER_ROLE TEXT NOT NULL DEFAULT CURRENT_USER
);
