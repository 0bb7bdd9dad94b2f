// The module's standard output lines and its log records keep their order
// when both reach one file: each line is written before any record that
// follows it, also where later rows repeat a constraint's decision.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "in_process_host.h"
#include "process.h"
#include "printed_lines.h"

namespace qv::test {
namespace {

TEST(OutputOrder, LinesOfStepFiveStayAheadOfTheRecordsThatFollowThem) {
    InProcessHost host;
    // Rows 0 and 2 fail quietly at level 1 (element 1 has no field 124);
    // row 1 lacks element 9, which is logged. Each comparison prints the
    // lines "i = 11", "i = 5" and "i = 7" before it reads.
    host.d.settings(
        "/event/customer | C | 1100 | 40 | 1100:1-124;3 >= 10 | a.create | 1 | c\n"
        "/event/customer | C | 1100 | 40 | 1100:9-124;3 >= 10 | b.create | 1 | c\n"
        "/event/customer | C | 1100 | 40 | 1100:1-124;3 >= 10 | c.create | 1 | c\n",
        defaultConfig("Pw-e2e-5ecret-91", "0.0.0.1 /user/quorvane 99", 1));
    {
        // Standard output line-buffered, as on a terminal, into the log.
        OutputCapture merged(STDOUT_FILENO, host.d.path("cm.pinlog"));
        std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
        EXPECT_TRUE(host.call());
    }
    host.finish();

    std::istringstream in(readFile(host.d.path("cm.pinlog")));
    std::string sequence;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("i = ", 0) == 0) sequence += line.substr(4) + " ";
        if (line.find("retrieveValue : ERROR with PIN_FLIST_ELEM_GET") != std::string::npos)
            sequence += "ERROR ";
    }
    EXPECT_EQ(sequence, "11 5 7 11 5 7 ERROR 11 5 7 ");
}

// Lines beyond the collector's room, and a text longer than the whole of
// it, reach standard output in the order printed.
TEST(OutputOrder, ACollectorThatFillsUpKeepsTheOrderPrinted) {
    const std::string a(3000, 'a'), b(3000, 'b'), c(qv::PrintedLines::kCapacity + 1, 'c');
    OutputCapture out(STDOUT_FILENO);
    {
        qv::PrintedLines collector;
        qv::printLines(a.data(), a.size());
        qv::printLines(b.data(), b.size());
        qv::printLines(c.data(), c.size());
        qv::printLines("d\n", 2);
    }
    EXPECT_EQ(out.text(), a + b + c + "d\n");
}

} // namespace
} // namespace qv::test
