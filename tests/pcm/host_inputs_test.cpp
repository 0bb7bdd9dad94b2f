// What a host reads before it calls a module: whole files, flist files with
// the line each flist starts on, and the objects file, with the reason of
// every refusal.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "pcm.h"
#include "pcm_host.h"

namespace {

namespace fs = std::filesystem;

// Feeds files of known bytes to the host-side readers and compares the results and the refusal
// texts word for word. The fixture gives each test its own scratch folder and its own context. A
// test puts a file there with write() and hands the returned path to a reader. Objects that the
// reader loads into the context are then looked up with exists(), which goes through the same
// operation call a module would use.
class HostInputs : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp fills in the six X's in place, so the template must be a writable array.
        char tmpl[] = "/tmp/host_inputs_test_XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(tmpl));
        dir_ = tmpl;
        ctx_ = pcm_context_create();
        ASSERT_GT(ctx_, 0);
    }
    void TearDown() override {
        pcm_context_destroy(ctx_);
        fs::remove_all(dir_);
    }
    std::string write(const std::string& name, const std::string& content) const {
        std::string path = (dir_ / name).string();
        // The temporary stream is closed at the end of this statement, so the bytes are in the
        // file before the path is returned.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    // Whether the context holds the object (read-object finds it).
    bool exists(const char* poidText) const {
        // The caller gives database, type and id; the 0 added here is the fourth item, without
        // which the POID would not parse.
        pcm::ParseResult r =
            pcm::parseFlists(std::string("0 PIN_FLD_POID POID [0] ") + poidText + " 0\n");
        pin_errbuf_t eb;
        pin_errbuf_clear(&eb);
        pin_flist_t* ret = nullptr;
        // at(0) throws if the text gave no flist, so a mistyped POID fails the test instead of
        // passing for an absent object.
        pcm_op(ctx_, PCM_OP_READ_OBJ, 0, r.flists.at(0).get(), &ret, &eb);
        pin_flist_destroy(ret);
        return !PIN_ERR_IS_ERR(&eb);
    }

    fs::path dir_;
    int32_t ctx_ = 0;
};

TEST_F(HostInputs, WholeFileIsReadAsItsBytes) {
    // The length 7 counts a, CR, LF, NUL, b, LF and 0xFF; without it the string would end before
    // the NUL, after three bytes.
    const std::string bytes("a\r\n\0b\n\xff", 7);
    std::string text = "old";
    std::string why;
    ASSERT_TRUE(pcm::readWholeFile(write("f", bytes), text, why)) << why;
    EXPECT_EQ(bytes, text);
    // text still holds the seven bytes of the first read, so an empty file has to clear it, not
    // just add nothing.
    ASSERT_TRUE(pcm::readWholeFile(write("empty", ""), text, why));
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
    ASSERT_TRUE(pcm::loadObjectsFile(path, ctx_, why)) << why;
    EXPECT_TRUE(exists("0.0.0.1 /account 42"));
    // The file gives this object 9 as its fourth item and exists() asks with 0, so the lookup must
    // not depend on the two agreeing.
    EXPECT_TRUE(exists("0.0.0.1 /account 43"));
    // An id that is not in the file shows that exists() can also answer no.
    EXPECT_FALSE(exists("0.0.0.1 /account 44"));
}

// Every refusal names the file, and the line when one line is at fault.
TEST_F(HostInputs, RefusalsNameTheFileAndLine) {
    const std::string missing = (dir_ / "absent").string();
    const std::string folder = dir_.string();
    const std::string badPoid = write("bad.txt", "0.0.0.1 /account 42\n# x\n0.0.0.1 account 1\n");
    // The 26 bytes run past the NUL to the digit 2, leaving off the last newline; a plain literal
    // would stop at the NUL.
    const std::string nul = write("nul.txt", std::string("0.0.0.1 /a 1\n0.0.0.1 /a\0 2\n", 26));
    const std::string badFlist = write("bad.flist", "# c\n0 PIN_FLD_POID POID [0] 0.0.0.1 /a 1\n");
    struct Case {
        char reader; // 'w' whole file, 'f' flist file, 'o' objects file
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
        // Fresh on each pass, so a reason left by the case before cannot satisfy this one.
        std::string why, text;
        pcm::FlistFile file;
        bool ok = c.reader == 'w'   ? pcm::readWholeFile(c.path, text, why)
                  : c.reader == 'f' ? pcm::readFlistFile(c.path, file, why)
                                    : pcm::loadObjectsFile(c.path, ctx_, why);
        EXPECT_FALSE(ok) << c.intent;
        EXPECT_EQ(c.why, why) << c.intent;
    }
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
    pcm::FlistFile file;
    std::string why;
    ASSERT_TRUE(pcm::readFlistFile(path, file, why)) << why;
    EXPECT_EQ(path, file.name);
    ASSERT_EQ(3u, file.flists.size());
    // Comments and blank lines count towards the number but do not start a flist: the second
    // follows two blank lines and a comment, so it starts on 6, not 3.
    EXPECT_EQ((std::vector<int>{2, 6, 10}), file.firstLines);
}

} // namespace
