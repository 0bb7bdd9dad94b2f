// The flist text parser on arbitrary bytes: it either refuses with a line
// number, or what it read writes back to a text that reads to the same
// flist; a check (no flist built) gives the same verdict as the build; and
// the same text with a blank before every line (which takes the full
// reading of each line, where a line that begins with its level takes the
// quick scan) reads the same.
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_event.h"
#include "pcm_cpp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qv::fuzz::quietPlatform();
    std::string_view text(reinterpret_cast<const char*>(data), size);
    pcm::ParseResult r = pcm::parseFlists(text);
    pcm::ParseResult checked = pcm::parseFlists(text, pcm::ParseMode::Check);
    if (r.error.has_value() != checked.error.has_value()) std::abort();
    if (r.error && (r.error->line != checked.error->line || r.error->reason != checked.error->reason))
        std::abort();
    if (!r.error && r.firstLines != checked.firstLines) std::abort();
    std::string indented = " ";
    for (char c : text) indented += c == '\n' ? std::string_view("\n ") : std::string_view(&c, 1);
    pcm::ParseResult other = pcm::parseFlists(indented);
    if (r.error.has_value() != other.error.has_value()) std::abort();
    if (r.error && (r.error->line != other.error->line || r.error->reason != other.error->reason))
        std::abort();
    if (r.error) {
        if (r.error->line < 1 || !r.flists.empty()) std::abort();
        return 0;
    }
    if (r.firstLines != other.firstLines || r.flists.size() != other.flists.size()) std::abort();
    for (std::size_t i = 0; i < r.flists.size(); ++i)
        if (!pcm::flistEqual(r.flists[i].get(), other.flists[i].get())) std::abort();
    for (const auto& f : r.flists) {
        std::string written = pcm::flistToText(f.get());
        pcm::ParseResult again = pcm::parseFlists(written);
        if (again.error || again.flists.size() != 1 ||
            !pcm::flistEqual(f.get(), again.flists[0].get()))
            std::abort();
        pin_log_flist(PIN_ERR_LEVEL_DEBUG, "fuzz", "fuzz_flist_text.cpp", __LINE__, f.get());
    }
    return 0;
}
