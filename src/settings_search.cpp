// settings_search.cpp - the search for the settings along QV_PORTAL_PATH.
// It logs nothing itself: start-up words what it meets in the log, the rule
// checker in its report.
#include "settings_search.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace qv {

namespace {

using PortalDirectories = FixedStringVector<kMaxPortalDirectories, kDirectorySize>;

// Splits value at every ':' into the directory list and returns how many
// it holds.
int splitPortalPath(const char* value, StringVectorRef dirs, SettingsSearchListener& listener) {
    // rest views the variable's own text, so nothing is copied until an item is stored. n counts
    // stored directories, while index counts every item met, so the positions reported (from 1)
    // still match the variable after a skip: with "A:B:C" and B too long, C is stored second but
    // is item 3.
    std::string_view rest(value);
    int n = 0;
    int index = 0;
    for (;;) {
        std::size_t cut = rest.find(kPortalPathSeparator);
        std::string_view item = rest.substr(0, cut);
        // Checked before the length, so the first item past a full list ends the split, whatever
        // its size, and is reported once.
        if (static_cast<std::size_t>(n) == dirs.size()) {
            listener.directoriesBeyondLimit(index + 1);
            break;
        }
        if (item.size() > dirs.itemCapacity() - 1) {
            listener.directoryTooLong(index + 1);
        } else {
            dirs.item(static_cast<std::size_t>(n)).assign(item.data(), item.size());
            ++n;
        }
        ++index;
        // Tested only after the item is handled, so the last one is kept too; an empty value gives
        // one empty item.
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
    return n;
}

} // namespace

bool joinSettingsPath(TextRef path, const char* directory, const char* fileName,
                      SettingsSearchListener& listener) {
    if (path.format("%s/%s", directory, fileName)) return true;
    listener.pathTooLong(directory, fileName, path.maxLength());
    // Cleared so that a failed join leaves no partial path behind.
    path.clear();
    return false;
}

SettingsLocation findSettings(SettingsSearchListener& listener) {
    SettingsLocation location;
    const char* portalPath = std::getenv(kPortalPathVariable);
    if (portalPath == nullptr) {
        listener.portalPathUnset();
        return location;
    }
    location.portalPathSet = true;
    listener.portalPathRead(portalPath);

    PortalDirectories directories;
    int count = splitPortalPath(portalPath, directories.ref(), listener);
    listener.directoriesSplit(count);

    for (int i = 0; i < count; ++i) {
        TextRef dir = directories.item(static_cast<std::size_t>(i));
        std::size_t len = dir.length();
        // Drops one trailing slash in place, since the join adds its own: "/a/" becomes "/a", and
        // "/" becomes empty, which joins back to a path under the root.
        if (len > 0 && dir.data()[len - 1] == '/') dir.data()[len - 1] = '\0';
        if (!joinSettingsPath(location.configPath, dir.c_str(), kConfigFileName, listener))
            continue;
        listener.pathTried(location.configPath.c_str());
        // Opening for reading is the whole test; the first directory that passes wins, and its
        // trimmed form is returned.
        if (std::FILE* f = std::fopen(location.configPath.c_str(), "r")) {
            std::fclose(f);
            location.directory.ref().assign(dir.c_str());
            location.found = true;
            return location;
        }
        listener.pathNotOpened(location.configPath.c_str(), errno);
    }
    // Still holds the last path tried, which must not pass for a result.
    location.configPath.ref().clear();
    return location;
}

} // namespace qv
