// A settings file of arbitrary bytes, read as the configuration (cells at
// '=') and as the rule table (cells at '|'), then looked up, selected and
// dumped as start-up and the pipeline do.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "fuzz_event.h"
#include "utilities.h"

namespace {

void readAs(const char* path, int separator) {
    auto table = std::make_unique<qv::TextTable>();
    int counts[qv::kTableRows] = {};
    int rows = -1;
    if (!loadFile(path, table->ref(), counts, &rows, separator, '"')) std::abort();
    if (rows < 0 || rows > static_cast<int>(qv::kTableRows)) std::abort();
    const char* value = nullptr;
    giveValue(&value, table->ref(), rows, "db password", 0, 1);
    int selected[qv::kTableRows] = {};
    selectLines(selected, table->ref(), rows, 0, "/event/customer");
    std::vector<char> dump(1 << 19);
    sprintTable(qv::TextRef(dump.data(), dump.size()), table->ref(), counts, rows);
    qv::FixedText<1024> lines;
    sprintSelectedLines(lines, selected, rows);
    for (int r = 0; r < rows; ++r) {
        qv::FixedText<1024> items;
        sprintStringVector(items, table->ref().row(static_cast<std::size_t>(r)), counts[r]);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qv::fuzz::quietPlatform();
    static char path[] = "/tmp/qv-fuzz-settings-XXXXXX";
    static int fd = mkstemp(path);
    if (fd < 0) std::abort();
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        std::abort();
    readAs(path, '=');
    readAs(path, '|');
    return 0;
}
