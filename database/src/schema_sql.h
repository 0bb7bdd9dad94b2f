// schema_sql.h - the texts of database/sql/sqlite/schema.sql and
// database/sql/postgresql/schema.sql, embedded at build time: the store
// creates its tables with the very files a DBA can run by hand.
#ifndef QV_DATABASE_SCHEMA_SQL_H
#define QV_DATABASE_SCHEMA_SQL_H

namespace qv::db {

// Creates both tables when absent and seeds the counter of a new store; a
// second run changes nothing. Several statements, no parameters.
extern const char* const kSqliteSchemaSql;
extern const char* const kPostgresSchemaSql;

} // namespace qv::db

#endif
