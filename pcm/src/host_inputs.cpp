// host_inputs.cpp - the inputs of a host program: whole files, flist files
// and the objects file, read the same way by every tool.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "pcm_host.h"

namespace pcm {

namespace {

// Reads all of f into text; false with errno's reason.
bool readStream(std::FILE* f, std::string& text, std::string& reason) {
    char chunk[65536];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
    if (std::ferror(f) == 0) return true;
    // fread leaves the reason in errno (a directory gives EISDIR).
    reason = std::strerror(errno != 0 ? errno : EIO);
    return false;
}

// The whole file, or the bare reason why not.
bool readAll(const std::string& path, std::string& text, std::string& reason) {
    text.clear();
    if (path == "-") {
        errno = 0;
        return readStream(stdin, text, reason);
    }
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        reason = std::strerror(errno);
        return false;
    }
    errno = 0;
    bool ok = readStream(f, text, reason);
    std::fclose(f);
    return ok;
}

} // namespace

bool readWholeFile(const std::string& path, std::string& text, std::string& why) {
    std::string reason;
    if (readAll(path, text, reason)) return true;
    why = path + ": " + reason;
    return false;
}

bool readFlistFile(const std::string& path, FlistFile& file, std::string& why) {
    std::string text, reason;
    if (!readAll(path, text, reason)) {
        why = path + ": cannot read: " + reason;
        return false;
    }
    ParseResult parsed = parseFlists(text);
    if (parsed.error) {
        why = path + ":" + std::to_string(parsed.error->line) + ": " + parsed.error->reason;
        return false;
    }
    file.name = path;
    file.flists = std::move(parsed.flists);
    file.firstLines = std::move(parsed.firstLines);
    return true;
}

bool loadObjectsFile(const std::string& path, int32_t ctx, std::string& why) {
    std::string text, reason;
    if (!readAll(path, text, reason)) {
        why = path + ": cannot read the objects file: " + reason;
        return false;
    }
    int lineNo = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + pos, end - pos);
        pos = end + 1;
        ++lineNo;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::size_t first = line.find_first_not_of(" \t");
        if (first == std::string_view::npos || line[first] == '#') continue;
        PoidPtr poid;
        if (line.find('\0') != std::string_view::npos)
            reason = "the line holds a NUL byte";
        else
            poid = parsePoid(line, true, reason);
        if (!poid) {
            why = path + ":" + std::to_string(lineNo) + ": " + reason;
            return false;
        }
        if (!pcm_context_add_object(ctx, poid.get())) {
            why = path + ": cannot add the objects to the context";
            return false;
        }
    }
    return true;
}

} // namespace pcm
