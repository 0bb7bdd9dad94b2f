// event_output.h - how qvevents prints an event: one line each, as text
// for people or as a JSON object (JSON Lines) for programs.
#ifndef QV_QVEVENTS_EVENT_OUTPUT_H
#define QV_QVEVENTS_EVENT_OUTPUT_H

#include <string>

#include "event_reader.h"

namespace qvevents {

enum class Format { Text, Json };

// The event as one line, ending in '\n'.
//  Text: "ID CREATED_AT objName=|...| objKey=|...| objVerb=|...|
//        priority=|...| comment=|...|", a NULL column written NULL without
//        bars, control characters as \n, \t, \r or \xHH and a backslash as
//        \\, so that every event stays on one line.
//  Json: {"event_id":ID,"obj_name":...,"created_at":...}, NULL as null;
//        bytes that are not UTF-8 become U+FFFD.
std::string formatEvent(const Event& event, Format format);

// A text as the text form writes it: control characters as \n, \t, \r or
// \xHH and a backslash as \\, so that it stays on one line.
std::string escapedText(const std::string& text);

} // namespace qvevents

#endif
