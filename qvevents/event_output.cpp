// event_output.cpp - one line per event, as text or as JSON.
#include "event_output.h"

#include <cstdio>
#include <nlohmann/json.hpp>

namespace qvevents {

namespace {

// Turns an event into a single line, as escaped text or as a JSON object, with NULL kept apart
// from an empty text in both. formatEvent picks the form: textLine escapes through appendEscaped,
// while jsonLine leaves quoting to the JSON library. escapedText offers the same escaping for
// other messages.
void appendEscaped(std::string& out, const std::string& text) {
    for (char c : text) {
        // Where char is signed, bytes from 0x80 up are negative and would pass the test for
        // control characters below; as unsigned they are copied unchanged, which keeps UTF-8 text
        // intact.
        auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (byte < 0x20 || byte == 0x7f) {
                    // Room for the backslash, the x, two digits and the terminator: byte 0x1b
                    // becomes \x1b.
                    char hex[5];
                    std::snprintf(hex, sizeof hex, "\\x%02x", byte);
                    out += hex;
                } else {
                    out += c;
                }
        }
    }
}

void appendField(std::string& out, const char* name, const std::optional<std::string>& value) {
    out += ' ';
    out += name;
    out += '=';
    // The bars tell a NULL column from the text NULL: comment=NULL against comment=|NULL|.
    if (!value) {
        out += "NULL";
        return;
    }
    out += '|';
    appendEscaped(out, *value);
    out += '|';
}

std::string textLine(const Event& e) {
    std::string out = std::to_string(e.id) + ' ';
    if (e.createdAt) {
        appendEscaped(out, *e.createdAt);
    } else {
        out += "NULL";
    }
    appendField(out, "objName", e.objName);
    appendField(out, "objKey", e.objKey);
    appendField(out, "objVerb", e.objVerb);
    appendField(out, "priority", e.priority);
    appendField(out, "comment", e.comment);
    out += '\n';
    return out;
}

nlohmann::ordered_json jsonText(const std::optional<std::string>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

std::string jsonLine(const Event& e) {
    // ordered_json keeps the keys in the order they are added here; the plain json type would sort
    // them.
    nlohmann::ordered_json object;
    object["event_id"] = e.id;
    object["obj_name"] = jsonText(e.objName);
    object["obj_key"] = jsonText(e.objKey);
    object["obj_verb"] = jsonText(e.objVerb);
    object["priority"] = jsonText(e.priority);
    object["comment"] = jsonText(e.comment);
    object["created_at"] = jsonText(e.createdAt);
    // An indent of -1 keeps the object on one line, and the replace handler stops dump from
    // throwing on invalid UTF-8.
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + '\n';
}

} // namespace

std::string escapedText(const std::string& text) {
    std::string out;
    appendEscaped(out, text);
    return out;
}

std::string formatEvent(const Event& event, Format format) {
    return format == Format::Json ? jsonLine(event) : textLine(event);
}

} // namespace qvevents
