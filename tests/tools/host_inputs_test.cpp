// What a host reads before it calls a module: whole files, flist files with
// the line each flist starts on, and the objects file, with the reason of
// every refusal.
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_inputs.h"
#include "pcm.h"
#include "scratch_dir.h"

namespace {

class HostInputs : public ::testing::Test {
  protected:
    void SetUp() override {
        ctx_ = pcm_context_create();
        ASSERT_GT(ctx_, 0);
    }
    void TearDown() override { pcm_context_destroy(ctx_); }
    std::string write(const std::string& name, const std::string& content) const {
        return scratch_.write(name, content);
    }
    // Whether the context holds the object (read-object finds it).
    bool exists(const char* poidText) const {
        pcm::ParseResult r =
            pcm::parseFlists(std::string("0 PIN_FLD_POID POID [0] ") + poidText + " 0\n");
        pin_errbuf_t eb;
        pin_errbuf_clear(&eb);
        pin_flist_t* ret = nullptr;
        pcm_op(ctx_, PCM_OP_READ_OBJ, 0, r.flists.at(0).get(), &ret, &eb);
        pin_flist_destroy(ret);
        return !PIN_ERR_IS_ERR(&eb);
    }

    qv::test::ScratchDir scratch_{"host_inputs_test"};
    int32_t ctx_ = 0;
};

// One reading of a stream: the flists it handed out before its end or
// error, with their first lines.
struct Streamed {
    bool ok = false;
    std::string why;
    std::vector<pcm::FlistPtr> flists;
    std::vector<int> firstLines;
};
Streamed readThrough(qv::tools::FlistStream& stream) {
    Streamed out;
    if (!stream.start(out.why)) return out;
    pcm::FlistPtr flist;
    int line = 0;
    while (stream.next(flist, line, out.why)) {
        out.flists.push_back(std::move(flist));
        out.firstLines.push_back(line);
    }
    stream.stop();
    out.ok = out.why.empty();
    return out;
}

TEST_F(HostInputs, WholeFileIsReadAsItsBytes) {
    const std::string bytes("a\r\n\0b\n\xff", 7);
    std::string text = "old";
    std::string why;
    ASSERT_TRUE(qv::tools::readWholeFile(write("f", bytes), text, why)) << why;
    EXPECT_EQ(bytes, text);
    ASSERT_TRUE(qv::tools::readWholeFile(write("empty", ""), text, why));
    EXPECT_EQ("", text);
}

TEST_F(HostInputs, ObjectsFileSkipsCommentsAndBlankLinesAndTakesCrLf) {
    std::string path = write("objects.txt",
                             "# the objects\r\n"
                             "0.0.0.1 /account 42\r\n"
                             "   \t\n"
                             "  # indented comment\n"
                             "0.0.0.1 /account 43 9"); // no newline at the end
    std::string why;
    ASSERT_TRUE(qv::tools::loadObjectsFile(path, ctx_, why)) << why;
    EXPECT_TRUE(exists("0.0.0.1 /account 42"));
    EXPECT_TRUE(exists("0.0.0.1 /account 43"));
    EXPECT_FALSE(exists("0.0.0.1 /account 44"));
}

// Every refusal names the file, and the line when one line is at fault.
TEST_F(HostInputs, RefusalsNameTheFileAndLine) {
    const std::string missing = scratch_.path("absent");
    const std::string folder = scratch_.dir();
    const std::string badPoid = write("bad.txt", "0.0.0.1 /account 42\n# x\n0.0.0.1 account 1\n");
    const std::string nul = write("nul.txt", std::string("0.0.0.1 /a 1\n0.0.0.1 /a\0 2\n", 26));
    const std::string badFlist = write("bad.flist", "# c\n0 PIN_FLD_POID POID [0] 0.0.0.1 /a 1\n");
    struct Case {
        char reader; // 'w' whole file, 'f' flist file (whole and streamed), 'o' objects file
        std::string path;
        std::string why;
        const char* intent;
    };
    const Case cases[] = {
        {'w', missing, missing + ": No such file or directory", "a missing file"},
        {'w', folder, folder + ": Is a directory", "a folder cannot be read"},
        {'f', missing, missing + ": cannot read: No such file or directory", "a missing input"},
        {'f', folder, folder + ": cannot read: Is a directory", "a folder as input"},
        {'f', badFlist, badFlist + ":2: a POID is DB TYPE ID REV (four items), found 3 items",
         "a syntax error at its line"},
        {'o', missing, missing + ": cannot read the objects file: No such file or directory",
         "a missing objects file"},
        {'o', folder, folder + ": cannot read the objects file: Is a directory",
         "a folder as objects file"},
        {'o', badPoid, badPoid + ":3: bad POID type 'account': want a type beginning with '/'",
         "a bad POID at its line"},
        {'o', nul, nul + ":2: the line holds a NUL byte", "a NUL byte at its line"},
    };
    for (const Case& c : cases) {
        std::string why, text;
        qv::tools::FlistFile file;
        bool ok = c.reader == 'w'   ? qv::tools::readWholeFile(c.path, text, why)
                  : c.reader == 'f' ? qv::tools::readFlistFile(c.path, file, why)
                                    : qv::tools::loadObjectsFile(c.path, ctx_, why);
        EXPECT_FALSE(ok) << c.intent;
        EXPECT_EQ(c.why, why) << c.intent;
        if (c.reader == 'f') {
            qv::tools::FlistStream stream(c.path);
            Streamed streamed = readThrough(stream);
            EXPECT_FALSE(streamed.ok) << c.intent << ", streamed";
            EXPECT_EQ(c.why, streamed.why) << c.intent << ", streamed";
        }
    }
}

// A stream hands out the flists before a syntax error, and then the error:
// a host that must call nothing on bad input reads the input through first.
TEST_F(HostInputs, StreamHandsOutTheFlistsBeforeAnError) {
    std::string path = write("late.flist",
                             "0 1 INT [0] 1\n\n"
                             "0 1 INT [0] 2\n\n"
                             "0 1 INT [0] x\n");
    qv::tools::FlistStream stream(path);
    Streamed streamed = readThrough(stream);
    EXPECT_FALSE(streamed.ok);
    EXPECT_EQ(path + ":5: bad INT value 'x': want an integer from -2147483648 to 2147483647",
              streamed.why);
    EXPECT_EQ((std::vector<int>{1, 3}), streamed.firstLines);
}

TEST_F(HostInputs, FlistFileKeepsTheLineEachFlistStartsOn) {
    std::string path = write("events.flist",
                             "# first\n"
                             "0 PIN_FLD_POID POID [0] 0.0.0.1 /a 1 0\n"
                             "\n"
                             "\n"
                             "# second, after two blank lines\n"
                             "0 PIN_FLD_POID POID [0] 0.0.0.1 /a 2 0\n"
                             "0 1100 ARRAY [1]\n"
                             "1     ELEMENT_ID INT [0] 0\n"
                             "\n"
                             "0 PIN_FLD_POID POID [0] 0.0.0.1 /a 3 0\n");
    qv::tools::FlistFile file;
    std::string why;
    ASSERT_TRUE(qv::tools::readFlistFile(path, file, why)) << why;
    EXPECT_EQ(path, file.name);
    ASSERT_EQ(3u, file.flists.size());
    EXPECT_EQ((std::vector<int>{2, 6, 10}), file.firstLines);

    // Streamed, and streamed again from the start, it gives the same.
    qv::tools::FlistStream stream(path);
    for (int reading = 1; reading <= 2; ++reading) {
        Streamed streamed = readThrough(stream);
        ASSERT_TRUE(streamed.ok) << streamed.why;
        EXPECT_EQ(file.firstLines, streamed.firstLines) << "reading " << reading;
        ASSERT_EQ(file.flists.size(), streamed.flists.size());
        for (std::size_t i = 0; i < file.flists.size(); ++i)
            EXPECT_TRUE(pcm::flistEqual(file.flists[i].get(), streamed.flists[i].get()))
                << "reading " << reading << ", flist " << i;
    }
}

} // namespace

namespace {

// A platform log as the module writes it at level 3: other records around
// the input dumps, the dumps' flists as continuation lines.
const char* const kLog =
    "E 2026-12-22T01:02:03.000001Z 11 FmEvent.cpp:690 do_custom_opcode : start\n" // 1
    "D 2026-12-22T01:02:03.000002Z 11 FmEvent.cpp:710 do_custom_opcode input : in_flistp\n"
    "\t0 PIN_FLD_POID        POID  [0] 0.0.0.1 /event/a 1 0\n" // 3
    "\t0 1100                ARRAY [1]\n"
    "\t1     ELEMENT_ID      INT   [0] 0\n"
    "D 2026-12-22T01:02:03.000003Z 11 infUtilities.cpp:149 in_flistp = \n" // 6
    "\t0 PIN_FLD_POID        POID  [0] 0.0.0.1 /event/not-an-input 9 0\n"
    "E 2026-12-22T01:02:03.000004Z 11 FmEvent.cpp:710 do_custom_opcode input : in_flistp\n"
    "\t0 PIN_FLD_POID        POID  [0] 0.0.0.1 /event/logged-at-level-1 9 0\n"
    "D 2026-12-22T01:02:04.000001Z 12 FmEvent.cpp:710 do_custom_opcode input : in_flistp\n"
    "\t# empty flist\n" // 11
    "D 2026-12-22T01:02:04.000002Z 12 FmEvent.cpp:710 do_custom_opcode input : in_flistp\n"
    "\t0 PIN_FLD_POID        POID  [0] 0.0.0.1 /event/b 2 0\n"; // 13

} // namespace

TEST_F(HostInputs, LoggedInputsAreTheModulesInputDumpsInLogOrder) {
    qv::tools::FlistFile file;
    std::string why;
    std::string log = write("cm.pinlog", kLog);
    ASSERT_TRUE(qv::tools::readLoggedInputs(log, file, why)) << why;
    EXPECT_EQ(log, file.name);
    EXPECT_EQ((std::vector<int>{3, 11, 13}), file.firstLines) << "the log lines of the flists";
    ASSERT_EQ(3u, file.flists.size());
    pcm::ParseResult want = pcm::parseFlists(
        "0 PIN_FLD_POID POID [0] 0.0.0.1 /event/a 1 0\n0 1100 ARRAY [1]\n1 ELEMENT_ID INT [0] 0\n"
        "\n0 PIN_FLD_POID POID [0] 0.0.0.1 /event/b 2 0\n");
    EXPECT_TRUE(pcm::flistEqual(want.flists[0].get(), file.flists[0].get()));
    EXPECT_EQ("", pcm::flistToText(file.flists[1].get())) << "an empty flist is fed again";
    EXPECT_TRUE(pcm::flistEqual(want.flists[1].get(), file.flists[2].get()));
}

TEST_F(HostInputs, LoggedInputsRefusalsNameTheLogLine) {
    const std::string dump =
        "D 2026-12-22T01:02:03.000002Z 11 FmEvent.cpp:710 do_custom_opcode input : in_flistp\n";
    struct Case {
        std::string log;
        std::string why; // after "PATH"
        const char* intent;
    };
    const Case cases[] = {
        {dump + "\t0 PIN_FLD_POID POID [0] 0.0.0.1 /a 1 0\n\t0 40 BOGUS [0] 1\n",
         ":3: unknown type 'BOGUS'", "a bad line is named at its line in the log"},
        {dump + "\t# NULL flist\n", ":2: the logged input is no flist (# NULL flist)",
         "a NULL input cannot be fed"},
        {std::string(kLog).substr(0, 85),
         ": holds no input of the module (logged at level 3 as \"do_custom_opcode input : "
         "in_flistp\")",
         "a log of level 1"},
    };
    for (const Case& c : cases) {
        qv::tools::FlistFile file;
        std::string why;
        std::string log = write("bad.pinlog", c.log);
        EXPECT_FALSE(qv::tools::readLoggedInputs(log, file, why)) << c.intent;
        EXPECT_EQ(log + c.why, why.substr(0, log.size() + c.why.size())) << c.intent;
    }
    qv::tools::FlistFile file;
    std::string why;
    EXPECT_FALSE(qv::tools::readLoggedInputs(scratch_.path("absent"), file, why));
    EXPECT_NE(std::string::npos, why.find(": cannot read: No such file or directory")) << why;
}

// One reading of a source from a place: what it handed out (as text, so
// that a null flist shows as "null"), each with its first line, the place
// after each, and the error it ended on.
struct PlacedReading {
    std::vector<std::string> flists;
    std::vector<int> firstLines;
    std::vector<qv::tools::FlistPlace> places; // places[0]: where it began
    std::string why;
};
PlacedReading readFrom(qv::tools::FlistSource& source, const qv::tools::FlistPlace& from) {
    PlacedReading out;
    if (!source.startAt(from, out.why)) return out;
    out.places.push_back(source.place());
    pcm::FlistPtr flist;
    int line = 0;
    while (source.next(flist, line, out.why)) {
        out.flists.push_back(flist ? pcm::flistToText(flist.get()) : "null");
        out.firstLines.push_back(line);
        out.places.push_back(source.place());
    }
    source.stop();
    return out;
}

// A reading begun at any place that an earlier one reached goes on as that
// one did: the same flists with the same lines, the same error at the same
// line; and a checking reading gives the lines and the error of a building
// one.
TEST_F(HostInputs, AReadingBegunAtAPlaceGoesOnAsTheFirstDid) {
    const std::string flists =
        "# first\n0 1 INT [0] 1\n\n\n  \t\n# second\r\n0 1 INT [0] 2\r\n0 9 ARRAY [1]\r\n"
        "1 2 STR [0] \"x\"\r\n\r\n0 1 INT [0] 3";
    struct Case {
        std::unique_ptr<qv::tools::FlistSource> source;
        std::size_t flists;
        std::string why; // after the path, "" for none
    };
    Case cases[3];
    cases[0] = {std::make_unique<qv::tools::FlistStream>(write("a.flist", flists)), 3, ""};
    cases[1] = {std::make_unique<qv::tools::FlistStream>(
                    write("bad.flist", flists + "\n\n0 1 INT [0] 4\n1 2 INT [0] 5\n")),
                3, ":14: level 1 has no open ARRAY element of level 0 above it"};
    cases[2] = {std::make_unique<qv::tools::LoggedInputStream>(write("cm.pinlog", kLog)), 3, ""};
    for (Case& c : cases) {
        qv::tools::FlistSource& source = *c.source;
        SCOPED_TRACE(source.name());
        const std::string why = c.why.empty() ? "" : source.name() + c.why;
        PlacedReading whole = readFrom(source, qv::tools::FlistPlace{});
        ASSERT_EQ(c.flists, whole.flists.size()) << whole.why;
        EXPECT_EQ(why, whole.why.substr(0, why.size()));
        for (std::size_t k = 0; k < whole.places.size(); ++k) {
            SCOPED_TRACE(k);
            PlacedReading rest = readFrom(source, whole.places[k]);
            EXPECT_EQ(std::vector<std::string>(whole.flists.begin() + k, whole.flists.end()),
                      rest.flists);
            EXPECT_EQ(std::vector<int>(whole.firstLines.begin() + k, whole.firstLines.end()),
                      rest.firstLines);
            EXPECT_EQ(whole.why, rest.why);
        }
        source.setMode(pcm::ParseMode::Check);
        PlacedReading checked = readFrom(source, qv::tools::FlistPlace{});
        EXPECT_EQ(std::vector<std::string>(c.flists, "null"), checked.flists);
        EXPECT_EQ(whole.firstLines, checked.firstLines);
        EXPECT_EQ(whole.why, checked.why);
        source.setMode(pcm::ParseMode::Build);
    }
}

// The file is read by blocks: lines that cross a block's end, a line longer
// than a block and a last line without its '\n' come out as the whole
// text's parse has them, from the start and from each place, and an error
// past the first block names its line.
TEST_F(HostInputs, LinesAcrossAndBeyondReadBlocksKeepTheirTextAndPlaces) {
    std::string flists;
    for (int i = 0; i < 3000; ++i)
        flists += "0 " + std::to_string(100 + i) + " INT [0] " + std::to_string(i) + "\n";
    flists += "0 2 STR [0] \"" + std::string(200000, 'x') + "\"\n\n";
    for (int i = 0; i < 2000; ++i) flists += "0 3 UINT [0] " + std::to_string(i) + "\n\n";
    flists += "0 4 INT [0] 5";
    const std::string path = write("blocks.flist", flists);
    pcm::ParseResult parsed = pcm::parseFlists(flists);
    ASSERT_FALSE(parsed.error);
    std::vector<std::string> texts;
    for (const pcm::FlistPtr& f : parsed.flists) texts.push_back(pcm::flistToText(f.get()));
    qv::tools::FlistStream stream(path);
    PlacedReading whole = readFrom(stream, qv::tools::FlistPlace{});
    EXPECT_EQ("", whole.why);
    EXPECT_EQ(texts, whole.flists);
    EXPECT_EQ(parsed.firstLines, whole.firstLines);
    for (std::size_t k : {std::size_t{1}, std::size_t{2}, std::size_t{1000}, texts.size() - 1}) {
        SCOPED_TRACE(k);
        PlacedReading rest = readFrom(stream, whole.places[k]);
        EXPECT_EQ(std::vector<std::string>(texts.begin() + static_cast<std::ptrdiff_t>(k),
                                           texts.end()),
                  rest.flists);
        EXPECT_EQ(parsed.firstLines.back(), rest.firstLines.back());
    }
    qv::tools::FlistStream bad(write("late.flist", flists + "\n\n1 2 INT [0] 5\n"));
    EXPECT_EQ(bad.name() + ":" + std::to_string(3000 + 2 + 4000 + 1 + 2) +
                  ": an flist begins at level 0, not 1",
              readFrom(bad, qv::tools::FlistPlace{}).why);
}

// A later reading reads the file the first one read: one replaced (even by
// the same bytes) or written to in between is refused, and so is any
// reading after it.
TEST_F(HostInputs, AFileChangedBetweenReadingsIsRefused) {
    const std::string text = "0 1 INT [0] 1\n";
    const std::string path = write("events.flist", text);
    const std::string changed = path + ": the file changed since it was first read";
    auto replace = [&]() {
        std::string other = write("other.flist", text);
        ASSERT_EQ(0, std::rename(other.c_str(), path.c_str()));
    };
    auto append = [&]() { write("events.flist", text + text); };
    for (auto change : {std::function<void()>(replace), std::function<void()>(append)}) {
        write("events.flist", text);
        qv::tools::FlistStream stream(path);
        ASSERT_EQ(1u, readThrough(stream).flists.size());
        ASSERT_EQ(1u, readThrough(stream).flists.size()) << "unchanged, it is read again";
        change();
        for (int reading = 0; reading < 2; ++reading) {
            Streamed again = readThrough(stream);
            EXPECT_FALSE(again.ok);
            EXPECT_EQ(changed, again.why);
        }
    }
}

TEST(ErrorText, NamesTheErrorAndWhatItConcerns) {
    struct Case {
        int32_t err;
        pin_fld_num_t field;
        pin_rec_id_t elem;
        int32_t location, errclass;
        std::string want;
    };
    const Case cases[] = {
        {PIN_ERR_NOT_FOUND, PIN_FLD_USERID, 0, 0, 0,
         "PIN_ERR_NOT_FOUND on field PIN_FLD_USERID (POID 63)"},
        {PIN_ERR_NOT_FOUND, PIN_MAKE_FLD(PIN_FLDT_ARRAY, 2000), 0, 0, 0,
         "PIN_ERR_NOT_FOUND on field 2000 (ARRAY), element 0"},
        {PIN_ERR_BAD_TYPE, PIN_MAKE_FLD(PIN_FLDT_STR, 123), 0, 4, 2,
         "PIN_ERR_BAD_TYPE on field 123 (STR), location 4, class 2"},
        {PIN_ERR_STORAGE, 0, 0, 0, 0, "PIN_ERR_STORAGE: the event store did not record the event"},
        {PIN_ERR_STORAGE_UNKNOWN, 0, 0, 0, 0,
         "PIN_ERR_STORAGE_UNKNOWN: the event store lost the answer to the event's commit: whether "
         "the event was stored is unknown"},
        {77, 0, 5, 0, 0, "error 77 on element 5"},
    };
    for (const Case& c : cases) {
        pin_errbuf_t eb;
        pin_errbuf_clear(&eb);
        eb.pin_err = c.err;
        eb.field = c.field;
        eb.rec_id = c.elem;
        eb.location = c.location;
        eb.pin_errclass = c.errclass;
        EXPECT_EQ(c.want, qv::tools::errorText(eb));
    }
}
