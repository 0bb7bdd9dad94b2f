// pcm_host.h - what a host program reads before it calls a module: whole
// input files, the flists they hold (in flist files, or as a module logged
// them), the objects file of read-object; and the words for what a call
// left in the error buffer.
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

// The message under which the module logs each input flist (at level 3,
// with pin_log_flist): the records a replay reads back.
inline constexpr const char* kModuleInputDumpMessage = "do_custom_opcode input : in_flistp";

// Reads the input flists that the platform log at path holds in the
// module's input dumps, in log order; records of any other message are
// skipped. Each flist's first line is the log line of its first field, so
// that "FILE:LINE" names it in the log. A dump that does not parse gives
// "FILE:LINE: reason" at its line in the log; a log that holds no dump,
// "FILE: holds no input of the module (logged at level 3 as ...)".
bool readLoggedInputs(const std::string& path, FlistFile& file, std::string& why);

// The error buffer's content in words: the error's name, then what the
// buffer says it concerns (field, element, location, class), e.g.
// "PIN_ERR_NOT_FOUND on field PIN_FLD_USERID (POID 63)". An error of the
// event store says whether the event's fate is known. The call site is not
// part of it (hosts show it beside).
std::string errorText(const pin_errbuf_t& ebuf);

// Adds the objects of an objects file to the context: one POID text
// "DB TYPE ID [REV]" a line; blank lines and lines whose first non-blank
// character is '#' are skipped, a line may end in "\r\n". A file that
// cannot be read gives "FILE: cannot read the objects file: REASON"; a bad
// line "FILE:LINE: reason", and then no later line is read.
bool loadObjectsFile(const std::string& path, int32_t ctx, std::string& why);

} // namespace pcm

#endif // PCM_HOST_H
