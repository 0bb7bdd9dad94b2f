// store_shape.cpp - the judgement of the tables a backend found.
#include "store_shape.h"

#include <strings.h>

#include <cstring>

namespace qv::db {

namespace {

constexpr const char* kIdColumn = "EVENT_ID";
constexpr const char* kCounterColumn = "CURRENT_EVENT_ID";
// Checked for presence only; their types are not judged.
constexpr const char* kTextColumns[] = {"OBJ_NAME", "OBJ_KEY", "OBJ_VERB",
                                        "PRIORITY", "COMMENT", "CREATED_AT"};

// The result points into table.columns, so it is valid only while the table is unchanged; null
// means no such column.
const ColumnShape* findColumn(const TableShape& table, const char* name) {
    for (const ColumnShape& c : table.columns) {
        if (strcasecmp(c.name.c_str(), name) == 0) return &c;
    }
    return nullptr;
}

bool checkTableExists(const TableShape& table, const char* name, std::string& error) {
    if (table.exists) return true;
    error = std::string("the table ") + name + " is missing";
    return false;
}

// A missing column is told apart from one of the wrong type, whose refusal quotes the type the
// catalog gave.
bool checkIntegerColumn(const TableShape& table, const char* tableName, const char* column,
                        std::string& error) {
    const ColumnShape* c = findColumn(table, column);
    if (c == nullptr) {
        error = std::string("the table ") + tableName + " has no column " + column;
        return false;
    }
    if (!c->integer) {
        error = std::string("the column ") + column + " of " + tableName + " is of type \"" +
                c->type + "\", not an integer";
        return false;
    }
    return true;
}

} // namespace

// The checks run from the table to its columns and stop at the first failure, so error holds one
// reason. Only the text columns are gathered first, so that a single refusal names all that are
// missing.
bool checkEventsShape(const TableShape& events, std::string& error) {
    if (!checkTableExists(events, kEventsTable, error)) return false;
    if (!checkIntegerColumn(events, kEventsTable, kIdColumn, error)) return false;
    if (!events.idUnique) {
        error = std::string("the column ") + kIdColumn + " of " + kEventsTable +
                " is neither its primary key nor unique, so two events could share an id";
        return false;
    }
    std::string missing;
    for (const char* column : kTextColumns) {
        if (findColumn(events, column) != nullptr) continue;
        if (!missing.empty()) missing += ", ";
        missing += column;
    }
    if (missing.empty()) return true;
    // A comma in the list means at least two names: "COMMENT" alone gives "lacks the column
    // COMMENT", while two give "lacks the columns OBJ_KEY, PRIORITY".
    error = std::string("the table ") + kEventsTable + " lacks the column" +
            (missing.find(',') != std::string::npos ? "s " : " ") + missing;
    return false;
}

bool checkCounterShape(const TableShape& counter, std::string& error) {
    return checkTableExists(counter, kCounterTable, error) &&
           checkIntegerColumn(counter, kCounterTable, kCounterColumn, error);
}

// The events table is judged first, and a failure there leaves the counter unchecked, so error
// speaks of the events table when both are wrong. Without existingOnly an absent table is refused
// by its own check.
bool checkShapes(const TableShape& events, const TableShape& counter, bool existingOnly,
                 std::string& error) {
    return ((existingOnly && !events.exists) || checkEventsShape(events, error)) &&
           ((existingOnly && !counter.exists) || checkCounterShape(counter, error));
}

// An empty counter table is refused just as one with several rows is.
bool checkCounterRows(long long rows, std::string& error) {
    if (rows == 1) return true;
    error = std::string("the counter table ") + kCounterTable + " has " + std::to_string(rows) +
            " rows instead of one";
    return false;
}

// Works in two passes: a quick one that accepts a good value, then a slower one that finds the
// reason for a refusal. The order of the tests in the second pass decides which reason is given.
bool checkCounterValue(const char* text, bool integer, EventId& id, std::string& error) {
    // A usable value (read at every event) is taken without building the
    // texts that only a refusal needs.
    if (text != nullptr && integer) {
        const std::size_t length = std::strlen(text);
        // The digits test keeps signs and blanks from parseEventId, and the length test keeps out
        // values too long for the id buffer.
        if (length > 0 && length <= kMaxIdChars && std::strspn(text, "0123456789") == length &&
            parseEventId(text, id))
            return true;
    }
    const std::string where = std::string(" in ") + kCounterTable;
    if (text == nullptr) {
        error = "the current event id" + where + " is NULL";
        return false;
    }
    std::size_t length = std::strlen(text);
    // The value is named only when it is short: a long one is described.
    // (Appended, not a literal put before a temporary string, on which
    // GCC 12 at -O3 warns falsely.)
    std::string shown;
    if (length <= kMaxIdChars)
        shown.append("\"").append(text).append("\"");
    else
        shown.append("(").append(std::to_string(length)).append(" characters)");
    // The length test matters for an empty text, where strspn gives 0, equal to the length;
    // without it "" would count as digits.
    bool digits = length > 0 && std::strspn(text, "0123456789") == length;
    // Only a value stored as an integer is called negative; the text "-5" in a column that is not
    // one is reported as not an integer.
    if (text[0] == '-' && integer) {
        error = "the current event id " + shown + where + " is negative";
    } else if (!integer || !digits) {
        error = "the current event id " + shown + where + " is not an integer";
    } else if (length > kMaxIdChars) {
        // Reached by digits alone, as a long text with other characters was already refused as not
        // an integer.
        error = "the current event id " + shown + where + " does not fit in " +
                std::to_string(kMaxIdChars) + " characters";
    } else if (!parseEventId(text, id)) {
        error = "the current event id " + shown + where + " is beyond the largest id";
    } else {
        return true;
    }
    return false;
}

} // namespace qv::db
