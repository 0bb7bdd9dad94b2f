// pcm_host.h - what a host program reads before it calls a module: whole
// input files, the flists they hold and the objects file of read-object.
//
// Every reader returns false with a one-line reason in why that starts with
// the file's name ("FILE: ..." or "FILE:LINE: ..."); the caller puts its
// program's name in front. The name "-" stands for standard input.
#ifndef PCM_HOST_H
#define PCM_HOST_H

#include <cstdint>
#include <string>
#include <vector>

#include "pcm_cpp.h"

namespace pcm {

// Reads the whole file into text (replacing what it held). A directory or
// a read error is refused with the system's reason: "FILE: REASON".
bool readWholeFile(const std::string& path, std::string& text, std::string& why);

// One input file of flists, parsed: each flist with the line its first
// field is on.
struct FlistFile {
    std::string name;
    std::vector<FlistPtr> flists;
    std::vector<int> firstLines;
};

// Reads and parses an input of flists. A file that cannot be read gives
// "FILE: cannot read: REASON"; a syntax error "FILE:LINE: reason".
bool readFlistFile(const std::string& path, FlistFile& file, std::string& why);

// Adds the objects of an objects file to the context: one POID text
// "DB TYPE ID [REV]" a line; blank lines and lines whose first non-blank
// character is '#' are skipped, a line may end in "\r\n". A file that
// cannot be read gives "FILE: cannot read the objects file: REASON"; a bad
// line "FILE:LINE: reason", and then no later line is read.
bool loadObjectsFile(const std::string& path, int32_t ctx, std::string& why);

} // namespace pcm

#endif // PCM_HOST_H
