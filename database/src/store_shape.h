// store_shape.h - whether the tables a backend found can keep the store's
// promises: unique, gapless ids and whole events.
//
// Each backend reads what its catalog says of the two tables into a
// TableShape; the judgement, and the words of every refusal, are shared.
#ifndef QV_DATABASE_STORE_SHAPE_H
#define QV_DATABASE_STORE_SHAPE_H

#include <string>
#include <vector>

#include "event_store.h"

namespace qv::db {

struct ColumnShape {
    std::string name; // as the catalog gives it; compared without letter case
    std::string type; // the declared type, for the message
    bool integer = false;
};

struct TableShape {
    bool exists = false;
    std::vector<ColumnShape> columns;
    // The events table: EVENT_ID alone is its primary key or a unique index.
    bool idUnique = false;
};

// False, with what is wrong in error, unless the events table has an integer
// EVENT_ID that is unique and every column the store writes.
bool checkEventsShape(const TableShape& events, std::string& error);

// False unless the counter table has an integer CURRENT_EVENT_ID column.
bool checkCounterShape(const TableShape& counter, std::string& error);

// Both checks above on the tables as found: when existingOnly, a table that
// is absent passes (the schema creates it), so that tables of a wrong shape
// are refused before anything is written into them.
bool checkShapes(const TableShape& events, const TableShape& counter, bool existingOnly,
                 std::string& error);

// False unless the counter table holds exactly one row.
bool checkCounterRows(long long rows, std::string& error);

// Reads the counter's value: text as the store gives it (null for NULL),
// integer whether the store holds it as an integer. False, naming the
// value, for one that is not an integer, is negative or does not fit the
// caller's id buffer.
bool checkCounterValue(const char* text, bool integer, EventId& id, std::string& error);

} // namespace qv::db

#endif
