// settings_search.h - where the module's settings are: the directories of
// QV_PORTAL_PATH searched in order for the configuration file, the rule
// file read from the same directory.
//
// Start-up and the rule checker both find the settings with this one
// search, so they cannot disagree on which directory is used.
#ifndef QV_SETTINGS_SEARCH_H
#define QV_SETTINGS_SEARCH_H

#include <cstddef>

#include "bounded_text.h"

namespace qv {

// QV_PORTAL_PATH is split at ':' into at most 20 directories of at most 127
// characters; a configuration file path has at most 254 characters.
inline constexpr std::size_t kMaxPortalDirectories = 20;
inline constexpr std::size_t kDirectorySize = 128;
inline constexpr std::size_t kConfigPathSize = 255;
inline constexpr char kPortalPathSeparator = ':';

inline constexpr const char* kConfigFileName = "quorvane.cnf";
inline constexpr const char* kRuleFileName = "event_code.txt";
inline constexpr const char* kPortalPathVariable = "QV_PORTAL_PATH";

// Told what the search meets, in the order it meets it. Every hook does
// nothing unless overridden.
class SettingsSearchListener {
  public:
    virtual ~SettingsSearchListener() = default;
    // QV_PORTAL_PATH is not set: nothing is searched.
    virtual void portalPathUnset() {}
    // QV_PORTAL_PATH holds value; the split follows.
    virtual void portalPathRead(const char* /*value*/) {}
    // Item (from 1) and the ones after it are not searched: the list of
    // directories is full. Only items that fit count towards the limit, so
    // an item skipped as too long lets one more through.
    virtual void directoriesBeyondLimit(int /*item*/) {}
    // Item (from 1) is longer than a directory may be and is not searched
    // (a cut path would name another directory).
    virtual void directoryTooLong(int /*item*/) {}
    // The split is done; count directories are searched in turn.
    virtual void directoriesSplit(int /*count*/) {}
    // directory/fileName does not fit the path buffer and is not tried.
    virtual void pathTooLong(const char* /*directory*/, const char* /*fileName*/,
                             std::size_t /*maxLength*/) {}
    // The path is tried: found when it opens for reading.
    virtual void pathTried(const char* /*path*/) {}
    // The path tried did not open; error is the system's errno.
    virtual void pathNotOpened(const char* /*path*/, int /*error*/) {}
};

// Where the search ended. When nothing was found both texts are empty.
struct SettingsLocation {
    bool portalPathSet = false;
    bool found = false;
    FixedText<kDirectorySize> directory;   // without a trailing '/'
    FixedText<kConfigPathSize> configPath; // directory/quorvane.cnf
};

// Reads QV_PORTAL_PATH and tries, directory by directory, to open the
// configuration file in it; one trailing '/' of a directory is dropped, and
// an empty item stands for the root directory.
SettingsLocation findSettings(SettingsSearchListener& listener);

// Joins directory, '/' and fileName into path; false (path empty, the
// listener told) when the result does not fit.
bool joinSettingsPath(TextRef path, const char* directory, const char* fileName,
                      SettingsSearchListener& listener);

} // namespace qv

#endif // QV_SETTINGS_SEARCH_H
