// store_diagnostics.cpp - one scrubbed line on standard error per failure.
#include "store_diagnostics.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qv::db {

namespace {

// Put in front of the call name by reportLine, outside the scrubbed text.
constexpr const char* kPrefix = "database: ";
constexpr const char* kHidden = "***";

// The search resumes behind the inserted text, so a secret such as "*", which also occurs in the
// replacement "***", cannot make the loop run forever. An empty secret would match at every
// position and is skipped.
void replaceAll(std::string& text, const std::string& what, const char* with) {
    if (what.empty()) return;
    const std::string replacement = with;
    for (std::size_t pos = text.find(what); pos != std::string::npos;
         pos = text.find(what, pos + replacement.size())) {
        text.replace(pos, what.size(), replacement);
    }
}

} // namespace

// A write may take only part of the text, so the loop goes on from the first unwritten byte. A
// call interrupted by a signal is repeated; any other error, or a write of 0 bytes, ends it with
// false.
bool writeWhole(int fd, const std::string& text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string scrubMessage(const std::string& why, const std::vector<std::string>& secrets) {
    std::string text = why;
    // Longer secrets first, so that a secret holding a shorter one is hidden
    // whole.
    std::vector<const std::string*> order;
    for (const std::string& s : secrets) order.push_back(&s);
    std::sort(order.begin(), order.end(),
              [](const std::string* a, const std::string* b) { return a->size() > b->size(); });
    for (const std::string* s : order) replaceAll(text, *s, kHidden);
    std::string line;
    line.reserve(text.size());
    // Runs after the secrets are replaced, so that one holding a control character still matches.
    // A run of control characters becomes one space: "a\r\nb" gives "a b".
    for (char c : text) {
        bool control = static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
        if (!control) {
            line += c;
        } else if (line.empty() || line.back() != ' ') {
            line += ' ';
        }
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

void reportLine(const char* call, const std::string& why, const std::vector<std::string>& secrets) {
    std::string line = kPrefix;
    line += call;
    line += ": ";
    line += scrubMessage(why, secrets);
    // Added after scrubbing, which would strip a line break at the end.
    line += '\n';
    writeWhole(STDERR_FILENO, line);
}

} // namespace qv::db
