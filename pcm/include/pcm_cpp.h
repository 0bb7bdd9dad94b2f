// pcm_cpp.h - C++ helpers of the platform layer: owning pointers for flists
// and POIDs, the flist text form (as pin_log_flist writes it and cmhost
// reads it), POID text parsing and flist equality. For the host, the tools
// and the tests; the C interface is pcm.h.
#ifndef PCM_CPP_H
#define PCM_CPP_H

#include "pcm.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pcm {

struct FlistDeleter {
    void operator()(pin_flist_t* f) const { pin_flist_destroy(f); }
};
struct PoidDeleter {
    void operator()(poid_t* p) const { pin_poid_destroy(p); }
};
using FlistPtr = std::unique_ptr<pin_flist_t, FlistDeleter>;
using PoidPtr = std::unique_ptr<poid_t, PoidDeleter>;

/* A syntax error of the flist text form: the line (from 1) and why. */
struct ParseError {
    int line = 0;
    std::string reason;
};

struct ParseResult {
    std::vector<FlistPtr> flists;
    /* The line (from 1) of the first field line of each flist. */
    std::vector<int> firstLines;
    std::optional<ParseError> error; /* set: flists and firstLines are empty */
};

/* What a parse makes of each flist it reads. Build: the flist. Check: only
 * the verdict, a null flist in its place (with its first line): a check
 * finds every error a build finds, at the same line and for the same
 * reason, and accepts what a build accepts, at a fraction of the cost (it
 * keeps no value, and reuses its memory from flist to flist). */
enum class ParseMode { Build, Check };

/* Parses the flist text form (any number of flists, blank-line separated). */
ParseResult parseFlists(std::string_view text, ParseMode mode = ParseMode::Build);

/* The same parse a line at a time, for input too large to hold whole: an
 * flist is handed out once the blank line or the end of input after it is
 * read, so that only the flist being read is held. */
class FlistParser {
  public:
    /* linesBefore: the lines of the input before the first line given, so
     * that a parse begun part way into an input (after a blank line) counts
     * its lines as one from the start would. */
    explicit FlistParser(ParseMode mode = ParseMode::Build, int linesBefore = 0);
    ~FlistParser();
    FlistParser(const FlistParser&) = delete;
    FlistParser& operator=(const FlistParser&) = delete;

    /* The next line, without its line feed (a carriage return before it is
     * dropped). false: a syntax error, which error() describes; the parser
     * is then of no further use. */
    bool addLine(std::string_view line);
    /* Whole lines at once: text holds lines each ended by its line feed.
     * They are read in order, as addLine reads them, up to the one that
     * finishes an flist (ready() then holds), the first refused (ok false)
     * or the end of text. Gives the bytes of the lines read, and their
     * number in lines. */
    std::size_t addLines(std::string_view text, int& lines, bool& ok);
    /* The input ended: the flist still open is finished. */
    void finish();
    /* Whether a finished flist waits to be taken. */
    bool ready() const;
    /* Hands out the oldest finished flist and the line of its first field;
     * false when none is waiting. */
    bool take(FlistPtr& flist, int& firstLine);
    const ParseError& error() const;
    /* The mode of the flists begun from now on (not of one already begun). */
    void setMode(ParseMode mode);

    class TextParser;

  private:
    std::unique_ptr<TextParser> parser_;
};

/* The text form of one flist, as pin_log_flist writes it (one field a
 * line, each ended by '\n'); parseFlists reads it back to the same flist. */
std::string flistToText(const pin_flist_t* flistp);
// The same lines appended to out, each after prefix: the platform log's
// continuation lines without building the text first.
void appendFlistLines(std::string& out, const pin_flist_t& flist, std::string_view prefix);

/* Parses one POID text "DB TYPE ID [REV]"; nullopt when malformed. */
PoidPtr parsePoid(std::string_view text, bool revisionOptional);
/* The same; a refusal says why in reason. */
PoidPtr parsePoid(std::string_view text, bool revisionOptional, std::string& reason);

/* The name of a type code ("POID"), "?" for a code the text form does not
 * know; the dictionary name of a field ("PIN_FLD_USERID"), empty for a field
 * known by number only. */
std::string_view typeName(int32_t type);
std::string_view fieldName(pin_fld_num_t fld);

/* Structural equality of two flists (fields, types, values, elements). */
bool flistEqual(const pin_flist_t* a, const pin_flist_t* b);

/* The number of fields and array elements of an flist, at every depth: a
 * measure of the memory it holds. 0 for none. */
std::size_t flistSize(const pin_flist_t* flistp);

} // namespace pcm

#endif // PCM_CPP_H
