// The real cmhost against the small modules of this folder: options, input
// checked before any call, module loading, per-event reports and the exit
// statuses.
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pcm_cpp.h"
#include "process.h"
#include "scratch_dir.h"

namespace {

namespace fs = std::filesystem;

using HostRun = qv::test::ProcessResult;

const char* const kTwoEvents =
    "# event 1\n"
    "0 PIN_FLD_POID        POID  [0] 0.0.0.1 /account 42 7\n"
    "0 PIN_FLD_USERID      POID  [0] 0.0.0.1 /user/clerk 2 1\n"
    "\n"
    "0 PIN_FLD_POID        POID  [0] 0.0.0.1 /account 43 1\n"
    "0 1100                ARRAY [1]\n"
    "1     ELEMENT_ID      INT   [0] 0\n";

// A scratch folder for one test: its files and runs of cmhost in it.
class Host : public ::testing::Test {
  protected:
    std::string write(const std::string& name, const std::string& content) const {
        return scratch_.write(name, content);
    }
    // Makes a name without making the file, so tests also use it for files that must be absent.
    std::string path(const std::string& name) const { return scratch_.path(name); }

    // Runs cmhost with args in the scratch folder, standard input from
    // stdinText.
    HostRun run(const std::vector<std::string>& args, const std::string& stdinText = "") const {
        // The two empty braces are the environment variables to set and those to unset, so cmhost
        // runs here with nothing changed in its environment. A test that needs a variable calls
        // runProcess itself.
        return qv::test::runProcess({CMHOST_PATH, args, {}, {}, scratch_.dir(), stdinText});
    }

    // A run with the recording module and a log in the scratch folder.
    HostRun runRecording(std::vector<std::string> args, const std::string& stdinText = "") const {
        // The two options go in front, so the caller's arguments keep their place at the end of
        // the command line. A case can therefore end in an option that lacks its value, and a
        // caller that passes --log again gives it twice.
        args.insert(args.begin(), {"--module", RECORDING_MODULE, "--log", path("cm.pinlog")});
        return run(args, stdinText);
    }

    // GoogleTest builds a new fixture object for each test, so files do not pass from one test to
    // another. Runs within one test share the folder and with it cm.pinlog.
    qv::test::ScratchDir scratch_{"cmhost_test"};
};

// Help goes to standard output with status 0 and leaves standard error empty. The texts are looked
// for one by one, so the wording and order of the help can change as long as each of them still
// appears.
TEST_F(Host, HelpDocumentsTheOptions) {
    HostRun r = run({"--help"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    for (const char* option : {"--module", "--log", "--loglevel", "--objects", "--preset-error",
                               "--help", "FILE", "Exit status"})
        EXPECT_NE(std::string::npos, r.out.find(option)) << option;
}

TEST_F(Host, CallsTheOpcodeOncePerFlistInOrder) {
    std::string events = write("events.flist", kTwoEvents);
    std::string more = write("more.flist", "0 PIN_FLD_POID POID [0] 0.0.0.1 /account 44 0\n");
    // Account 42 is listed without a revision and read with revision 7; account 44 is listed with
    // 9 and read with 0. Both must read as existing, so the revision plays no part in the match.
    // Account 43 is not listed and reads as missing.
    std::string objects = write("objects.txt",
                                "# listed objects\n0.0.0.1 /account 42\n\n"
                                "0.0.0.1 /account 44 9\n");
    // The two files hold two flists and one, and the three calls must come out in the order of the
    // arguments, then of the flists within each file.
    HostRun r = runRecording({"--quiet", "--objects", objects, events, more});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", r.err) << "--quiet leaves the summary out";
    EXPECT_EQ(
        "call opcode=1234321 flags=0 slot=preset poid=0.0.0.1 /account 42 7 read=exists\n"
        "call opcode=1234321 flags=0 slot=preset poid=0.0.0.1 /account 43 1 read=missing\n"
        "call opcode=1234321 flags=0 slot=preset poid=0.0.0.1 /account 44 0 read=exists\n",
        r.out);
}

// A long run, of a file and standard input (120,000 fields and elements),
// calls every flist once, in input order, after checking them all.
TEST_F(Host, ALongRunIsCalledInFullAndInOrder) {
    const int perInput = 30000; // 2 fields each: 120,000 in all
    std::string text[2];
    for (int k = 0; k < 2; ++k) {
        for (int i = 0; i < perInput; ++i) {
            // The account numbers run on across both inputs: 1 to 30000 in the first and 30001 to
            // 60000 in the second. The n-th line of output must therefore name account n, which
            // lets one counter check the order over both.
            text[k] += "0 PIN_FLD_POID POID [0] 0.0.0.1 /account " +
                       std::to_string(k * perInput + i + 1) +
                       " 0\n0 PIN_FLD_USERID POID [0] 0.0.0.1 /user/clerk 2 1\n\n";
        }
    }
    std::string first = write("first.flist", text[0]);
    HostRun r = runRecording({"--quiet", first, "-"}, text[1]);
    ASSERT_EQ(0, r.status) << r.err;
    std::istringstream lines(r.out);
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
        ++n;
        // The revision after the number closes the match: without it, account 1 would also be
        // found in a line for account 10. The assertion ends the test at the first line out of
        // order, instead of failing again for each line after it.
        ASSERT_NE(std::string::npos, line.find("poid=0.0.0.1 /account " + std::to_string(n) + " 0"))
            << line;
    }
    // The loop checks just the lines that came, so output cut short, or none at all, would pass
    // it. This count of 60000 catches that.
    EXPECT_EQ(2 * perInput, n);

    // --skip passes over flists counted across the inputs: the calls begin
    // in the first input, or in the second.
    for (int skip : {2, perInput + 5}) {
        SCOPED_TRACE(skip);
        HostRun s = runRecording({"--quiet", "--skip", std::to_string(skip), first, "-"}, text[1]);
        ASSERT_EQ(0, s.status) << s.err;
        // Position 0 means that the output begins with this call. Skipping 2 starts at account 3
        // in the file; skipping 30005 starts at account 30006, the sixth flist of standard input.
        EXPECT_EQ(0u, s.out.find("call opcode=1234321 flags=0 slot=preset poid=0.0.0.1 /account " +
                                 std::to_string(skip + 1) + " 0"));
        // One line is written per call, so the newlines count the calls: 59998 after skipping 2,
        // and 29995 after skipping 30005.
        EXPECT_EQ(static_cast<std::size_t>(2 * perInput - skip),
                  static_cast<std::size_t>(std::count(s.out.begin(), s.out.end(), '\n')));
    }
}

// The calls read the inputs again after the check: a pipe named as a file
// is read once (copied as standard input is); a file changed between its
// check and its calls stops the run there, with nothing of it called.
TEST_F(Host, CallsReadTheInputsAsTheyWereChecked) {
    std::string events = write("events.flist", kTwoEvents);
    // With sh -c, the arguments after the script are numbered from $0, so $0 is the flist file, $1
    // is cmhost, $2 the module and $3 the log. The input is named /dev/stdin rather than a dash,
    // to make cmhost open the pipe as a file. The pipeline's status is that of cmhost, its last
    // command.
    HostRun piped = qv::test::runProcess(
        {"/bin/sh",
         {"-c", "cat \"$0\" | \"$1\" --quiet --module \"$2\" --log \"$3\" /dev/stdin", events,
          CMHOST_PATH, RECORDING_MODULE, path("cm.pinlog")},
         {},
         {},
         scratch_.dir(),
         ""});
    EXPECT_EQ(0, piped.status) << piped.err;
    EXPECT_EQ(2, std::count(piped.out.begin(), piped.out.end(), '\n')) << piped.out;

    std::string changed = write("changed.flist", kTwoEvents);
    // The order of the files matters. The module appends to the changed file at its first call,
    // which belongs to the first file, so the second has already been checked but none of its
    // calls has begun.
    HostRun r = qv::test::runProcess(
        {CMHOST_PATH,
         {"--module", CHANGES_INPUT_MODULE, "--log", path("cm.pinlog"), events, changed},
         {{"CMHOST_TEST_CHANGED_INPUT", changed}},
         {},
         scratch_.dir(),
         ""});
    EXPECT_EQ(2, r.status);
    EXPECT_NE(std::string::npos,
              r.err.find("cmhost: " + changed +
                         ": the file changed since it was first read (after it was checked)\n"))
        << r.err;
}

TEST_F(Host, ReadsStandardInputWithoutFilesOrForADash) {
    // runRecording adds just --module and --log, so the empty list gives cmhost no input name at
    // all. Looking for the second event also shows that the end of input closes a flist with no
    // blank line after it.
    for (std::vector<std::string> args : {std::vector<std::string>{}, {"-"}}) {
        HostRun r = runRecording(args, kTwoEvents);
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_NE(std::string::npos, r.out.find("/account 43 1 read=missing"));
    }
}

TEST_F(Host, WithoutObjectsEveryReadFails) {
    // The same flists as in the test with an objects file, where account 42 reads as existing.
    // Here nothing is listed, yet the failed reads are no error of the run and the status stays 0.
    HostRun r = runRecording({write("e.flist", kTwoEvents)});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(std::string::npos, r.out.find("read=exists"));
}

TEST_F(Host, BadUsageStopsBeforeAnyCall) {
    std::string events = write("e.flist", kTwoEvents);
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // Options are given both as two arguments and with an equals sign. The levels 4 and -1 lie
    // just outside the range at either end, and again.log is a second --log because runRecording
    // has already passed the first.
    const Case cases[] = {
        {{"--bogus", events}, "cmhost: unknown option '--bogus'"},
        {{"-x", events}, "cmhost: unknown option '-x'"},
        {{events, "--objects"}, "cmhost: option --objects needs a value"},
        {{"--loglevel", "4", events}, "cmhost: --loglevel wants a level from 0 to 3, not '4'"},
        {{"--loglevel", "high", events}, "--loglevel wants a level"},
        {{"--loglevel=-1", events}, "--loglevel wants a level"},
        {{"--log", "again.log", events}, "option --log is given more than once"},
        {{"--objects=", events}, "option --objects needs a non-empty value"},
        {{"-", "-"}, "standard input ('-') is given more than once"},
        {{"", events}, "an empty file name"},
        {{"--skip", "-1", events}, "--skip"},
        {{"--skip", "two", events}, "--skip"},
    };
    for (const Case& c : cases) {
        // Standard input holds good flists in each case, so a host that went on in spite of the
        // bad usage would have something to call. The recording module writes a line per call, and
        // empty output shows that there was none.
        HostRun r = runRecording(c.args, kTwoEvents);
        EXPECT_EQ(2, r.status) << c.message;
        EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err;
        EXPECT_EQ("", r.out) << c.message << ": the opcode was called";
    }
}

TEST_F(Host, BadInputIsReportedWithFileAndLineAndNothingIsCalled) {
    std::string good = write("good.flist", kTwoEvents);
    std::string bad = write("bad.flist",
                            "# fine\n0 PIN_FLD_POID POID [0] 0.0.0.1 /a 1 1\n"
                            "0 PIN_FLD_POID POID [0] 0.0.0.1 /a 1\n");
    std::string badObjects = write("objects.txt", "0.0.0.1 /account 42\n# x\n0.0.0.1 account 1\n");
    struct Case {
        std::vector<std::string> args;
        std::string stdinText;
        std::string message;
    };
    // The good file stands before the bad input in several cases. If each file were called as soon
    // as it was checked, its calls would show in the output, so these cases hold the host to
    // checking all the inputs first.
    const Case cases[] = {
        {{good, bad},
         "",
         "cmhost: " + bad + ":3: a POID is DB TYPE ID REV (four items), found 3 items\n"},
        {{good, "-"}, "0 1 INT [0] x\n", "cmhost: -:1: bad INT value 'x'"},
        {{"--objects", badObjects, good},
         "",
         "cmhost: " + badObjects + ":3: bad POID type 'account'"},
        {{good, path("absent.flist")}, "", "cmhost: " + path("absent.flist") + ": cannot read: "},
        {{"--objects", path("absent.txt"), good}, "", "cannot read the objects file"},
        {{scratch_.dir()}, "", "cmhost: " + scratch_.dir() + ": cannot read: "},
    };
    for (const Case& c : cases) {
        HostRun r = runRecording(c.args, c.stdinText);
        EXPECT_EQ(2, r.status) << c.message;
        EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err;
        EXPECT_EQ("", r.out) << c.message << ": the opcode was called";
        // The runs of this loop share one log path, so the check holds only while no case creates
        // the file. A case that gets as far as opening the log would fail here and in the cases
        // after it.
        EXPECT_FALSE(fs::exists(path("cm.pinlog"))) << c.message << ": the log was opened";
    }
}

TEST_F(Host, RefusesAModuleItCannotUse) {
    std::string events = write("e.flist", kTwoEvents);
    struct Case {
        std::string module;
        std::string message;
    };
    // The cases go one step further each time: no file, a file that is not a shared library, a
    // library without the table, and a table that names a function the library lacks. The first
    // two messages are matched up to the module's path, since the loader's own words follow.
    const Case cases[] = {
        {path("absent.so"), "cmhost: cannot load the module " + path("absent.so") + ": "},
        {events, "cmhost: cannot load the module " + events},
        {NO_TABLE_MODULE, std::string("has no registration table fm_qv_config")},
        {MISSING_FUNCTION_MODULE,
         std::string("has no function no_such_function (registered for opcode 1234321)")},
    };
    for (const Case& c : cases) {
        // Uses run because runRecording would put a module of its own in front of the one under
        // test.
        HostRun r = run({"--module", c.module, "--log", path("cm.pinlog"), events});
        EXPECT_EQ(2, r.status) << c.message;
        EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err;
    }
}

// Every way a run ends, refused or not, destroys the context it made: the
// census preloaded into cmhost counts them.
TEST_F(Host, EveryRunEndDestroysItsContext) {
    std::string events = write("e.flist", kTwoEvents);
    std::string badObjects = write("objects.txt", "0.0.0.1 account 1\n");
    std::string bad = write("bad.flist", "0 PIN_FLD_POID POID [0] 0.0.0.1 /a 1\n");
    std::string log = path("cm.pinlog");
    write("cm.pinlog", "");
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    // The cases end at different stages: a full run, a run with an error left, bad objects,
    // refused options, bad input, a log that cannot be opened and two modules that cannot be used.
    // Each status is checked too, so that a case ending for another reason is noticed.
    const Case cases[] = {
        {{"--module", RECORDING_MODULE, "--log", log, events}, 0},
        {{"--module", LEAVES_ERROR_MODULE, "--log", log, events}, 1},
        {{"--objects", badObjects, events}, 2},
        {{"--log", log, "--from-log", log}, 2},
        {{bad}, 2},
        {{"--log", path("absent/cm.pinlog"), events}, 2},
        {{"--module", path("absent.so"), "--log", log, events}, 2},
        {{"--module", NO_TABLE_MODULE, "--log", log, events}, 2},
    };
    // A sanitizer runtime wants to be loaded first; the census is not one.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Appended to what the caller has set, so other sanitizer options stay in force. Options are
    // separated by colons, and a later one overrides an earlier one of the same name.
    std::string asanOptions =
        std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
    for (const Case& c : cases) {
        HostRun r =
            qv::test::runProcess({CMHOST_PATH,
                                  c.args,
                                  {{"LD_PRELOAD", CONTEXT_CENSUS}, {"ASAN_OPTIONS", asanOptions}},
                                  {},
                                  scratch_.dir(),
                                  ""});
        std::string said = ::testing::PrintToString(c.args);
        EXPECT_EQ(c.status, r.status) << said << r.err;
        // Both numbers matter. With 0 left alone, a run that ended before making a context would
        // pass without testing anything.
        EXPECT_NE(std::string::npos, r.err.find("context census: 1 made, 0 left")) << said << r.err;
    }
}

// The summary's time varies: "T s" with two decimals stands for it.
std::string withoutTime(std::string err) {
    // The pattern takes in the comma before and the line end after, so ", 0.03 s" at the end of a
    // line becomes ", T s" and other numbers stay as they are.
    static const std::regex seconds(", [0-9]+\\.[0-9][0-9] s\n");
    return std::regex_replace(err, seconds, ", T s\n");
}

TEST_F(Host, ReportsEachEventThatLeftAnErrorAndSumsUpTheRun) {
    std::string events = write("e.flist", kTwoEvents);
    HostRun r = run({"--module", LEAVES_ERROR_MODULE, "--log", path("cm.pinlog"), events});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(
        "cmhost: event 2: error left by the opcode (set at leaves_error.cpp:77): "
        "PIN_ERR_NOT_FOUND on field PIN_FLD_USERID (POID 63); input " +
            events +
            ":5\n"
            "cmhost: 2 events, 1 clean, 1 in error, T s\n",
        withoutTime(r.err));

    // Progress shows at the first event, with the total the check counted;
    // into a pipe as plain lines, with no codes that move a terminal's
    // cursor.
    HostRun shown =
        run({"--module", LEAVES_ERROR_MODULE, "--log", path("cm.pinlog"), "--progress", events});
    // The whole text is compared, so progress must appear once, before the report on event 2, and
    // its "0 in error" is the count at that moment. The first run, without --progress, shows no
    // such line on a pipe.
    EXPECT_EQ("cmhost: 1 of 2 events, 0 in error\n"
              "cmhost: event 2: error left by the opcode (set at leaves_error.cpp:77): "
              "PIN_ERR_NOT_FOUND on field PIN_FLD_USERID (POID 63); input " +
                  events + ":5\ncmhost: 2 events, 1 clean, 1 in error, T s\n",
              withoutTime(shown.err));

    HostRun quiet =
        run({"--module", LEAVES_ERROR_MODULE, "--log", path("cm.pinlog"), "--quiet", events});
    EXPECT_EQ(1, quiet.status);
    // Both the summary and a progress line contain this text, so its absence rules out both. The
    // report on event 2 does not contain it.
    EXPECT_EQ(std::string::npos, quiet.err.find(" events, ")) << quiet.err;

    HostRun none =
        run({"--module", LEAVES_ERROR_MODULE, "--log", path("cm.pinlog"), write("empty", "")});
    EXPECT_EQ(0, none.status);
    EXPECT_EQ("", none.err) << "no call, no summary";

    HostRun clean = run({"--module", LEAVES_ERROR_MODULE, "--log", path("cm.pinlog"),
                         write("one.flist", "0 PIN_FLD_USERID POID [0] 0.0.0.1 /user 1 1\n")});
    EXPECT_EQ(0, clean.status) << clean.err;
}

// Events keep the numbers of a whole run when the first are skipped, so a
// stopped run's "resume with --skip N" goes on at event N + 1.
TEST_F(Host, SkipKeepsTheEventNumbersOfTheWholeInput) {
    std::string events = write("e.flist", std::string(kTwoEvents) + "\n" + kTwoEvents);
    HostRun r =
        run({"--module", LEAVES_ERROR_MODULE, "--log", path("cm.pinlog"), "--skip", "2", events});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(
        "cmhost: event 4: error left by the opcode (set at leaves_error.cpp:77): "
        "PIN_ERR_NOT_FOUND on field PIN_FLD_USERID (POID 63); input " +
            events +
            ":13\n"
            "cmhost: 2 events, 1 clean, 1 in error, T s\n",
        withoutTime(r.err));

    // Skipping more flists than there are is no error: the status is 0, and the note on standard
    // error replaces the summary.
    HostRun past = runRecording({"--skip", "5", events});
    EXPECT_EQ(0, past.status) << past.err;
    EXPECT_EQ("", past.out);
    EXPECT_EQ("cmhost: --skip 5 passes over all 4 flists of the inputs: nothing is called\n",
              past.err);
}

// On a terminal, progress is redrawn in place and erased before any other
// line.
TEST_F(Host, OnATerminalProgressIsRedrawnInPlace) {
    std::string events = write("e.flist", kTwoEvents);
    qv::test::Terminal terminal;
    qv::test::Command command{
        CMHOST_PATH,
        {"--module", LEAVES_ERROR_MODULE, "--log", path("cm.pinlog"), events}, {}, {},
        scratch_.dir(), ""};
    // The host must start with the terminal as its standard error before release() is called, and
    // what was shown is read after the host has ended.
    command.errFd = terminal.fd();
    qv::test::RunningProcess host(command);
    terminal.release();
    EXPECT_EQ(1, host.finish().status);
    const std::string shown = terminal.shown();
    // A carriage return moves to the start of the line, and the escape code then clears from there
    // to its end.
    const std::string erase = "\r\033[K";
    // Progress ends without a newline, which is what lets the next erase remove it before the
    // report on event 2. No --progress is given, so the terminal alone turns progress on.
    EXPECT_NE(std::string::npos,
              shown.find(erase + "cmhost: 1 of 2 events, 0 in error" + erase + "cmhost: event 2: "))
        << shown;
}

// A call's log records are written together at its end; a call that
// crashes still leaves them in the log, and the process ends by its signal.
TEST_F(Host, ACrashingCallStillLeavesItsLogRecords) {
    std::string events = write("e.flist", std::string(kTwoEvents) + "\n" + kTwoEvents);
    HostRun r = run({"--module", CRASHES_MODULE, "--log", path("cm.pinlog"), events});
    // A process ended by a signal is reported as 128 plus the signal's number, as a shell does:
    // 134 for SIGABRT, which is 6 on Linux.
    EXPECT_EQ(128 + SIGABRT, r.status) << r.err;
    const std::string log = qv::test::readFile(path("cm.pinlog"));
    EXPECT_NE(std::string::npos, log.find("crashes.cpp:")) << log;
    EXPECT_NE(std::string::npos, log.find("the last words\n")) << log;
}

TEST_F(Host, PresetErrorCountsAsAnErrorLeft) {
    HostRun r = runRecording({"--preset-error", write("e.flist", kTwoEvents)});
    EXPECT_EQ(1, r.status);
    // The refusal comes twice, so the error is put into the buffer before each call and not just
    // before the first.
    EXPECT_EQ("refused: error 4 pending\nrefused: error 4 pending\n", r.out);
    EXPECT_NE(std::string::npos, r.err.find("cmhost: event 1: error left by the opcode (set at "));
    EXPECT_NE(std::string::npos, r.err.find("cmhost: event 2: error left by the opcode (set at "));
}

TEST_F(Host, AStrayReturnFlistIsReportedAndNotFreed) {
    HostRun r = run({"--module", WRITES_SLOT_MODULE, "--log", path("cm.pinlog"), "--quiet",
                     write("e.flist", kTwoEvents)});
    // The report on the slot is separate from the error count: both events are named, even under
    // --quiet, yet the run still ends with status 0.
    EXPECT_EQ(0, r.status) << "the error buffer stayed clean";
    EXPECT_EQ(
        "cmhost: event 1: the opcode wrote to the return-flist slot\n"
        "cmhost: event 2: the opcode wrote to the return-flist slot\n",
        r.err);
}

// The log level of the run, and a logged flist that reads back to the
// flist the host passed.
TEST_F(Host, LogsAtTheLevelGivenAndFlistsFeedBack) {
    std::string events = write("e.flist", kTwoEvents);
    HostRun quiet = runRecording({events});
    ASSERT_EQ(0, quiet.status) << quiet.err;
    std::string log = qv::test::readFile(path("cm.pinlog"));
    EXPECT_NE(std::string::npos, log.find("recording.cpp:"));
    EXPECT_EQ(std::string::npos, log.find("record_opcode input")) << "level 3 under level 1";

    // Removed so that the next read sees what the run at level 0 wrote and not the records of the
    // run before.
    fs::remove(path("cm.pinlog"));
    HostRun none = runRecording({"--loglevel", "0", events});
    EXPECT_EQ("", qv::test::readFile(path("cm.pinlog")));

    HostRun debug = runRecording({"--loglevel=3", events});
    ASSERT_EQ(0, debug.status) << debug.err;
    std::istringstream lines(qv::test::readFile(path("cm.pinlog")));
    std::string body, line;
    bool inRecord = false;
    // Collects the logged flist: a line with the record's title starts it, and the lines that
    // follow with a leading tab belong to it, each taken without that tab. The first line without
    // a tab ends it; for an empty line, line[0] is the null character, so that ends it as well.
    while (std::getline(lines, line)) {
        if (line.find("record_opcode input") != std::string::npos) {
            if (inRecord) break; // the first event only
            inRecord = true;
        } else if (inRecord && line[0] == '\t') {
            body += line.substr(1) + "\n";
        } else if (inRecord) {
            break;
        }
    }
    pcm::ParseResult logged = pcm::parseFlists(body);
    pcm::ParseResult given = pcm::parseFlists(kTwoEvents);
    ASSERT_EQ(1u, logged.flists.size()) << body;
    // The flists are compared after parsing, so the comment line and the spacing of the input do
    // not matter. The input holds two flists and the log text just the first, hence index 0 on
    // both sides.
    EXPECT_TRUE(pcm::flistEqual(given.flists[0].get(), logged.flists[0].get())) << body;

    // A dash as the log's name sends the records to standard error, where the module's own message
    // must then appear.
    HostRun toStderr = run({"--module", RECORDING_MODULE, "--log", "-", events});
    EXPECT_NE(std::string::npos, toStderr.err.find("record_opcode called"));
}

} // namespace
