// schema_sql.h - the texts of database/sql/sqlite/schema.sql,
// database/sql/postgresql/schema.sql and database/sql/postgresql/functions.sql,
// embedded at build time: the store creates its tables and functions with
// the very files a DBA can run by hand.
#ifndef QV_DATABASE_SCHEMA_SQL_H
#define QV_DATABASE_SCHEMA_SQL_H

namespace qv::db {

// Creates both tables when absent and seeds the counter of a new store; a
// second run changes nothing. Several statements, no parameters.
extern const char* const kSqliteSchemaSql;
extern const char* const kPostgresSchemaSql;

// Creates the PostgreSQL store's event functions when absent; a second run
// changes nothing. One statement, no parameters.
extern const char* const kPostgresFunctionsSql;

} // namespace qv::db

#endif
