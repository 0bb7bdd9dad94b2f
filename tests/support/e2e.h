// e2e.h - a scratch deployment for end-to-end tests: settings files in a
// temporary folder, runs of the real cmhost with the real module, and
// readers of what the run left (platform log, traces, SQLite store).
#ifndef QV_TESTS_E2E_H
#define QV_TESTS_E2E_H

#include <map>
#include <string>
#include <vector>

#include "scratch_dir.h"

namespace qv::test {

struct RunResult {
    int status = -1;   // exit status of cmhost
    std::string out;   // its standard output (the module's lines)
    std::string err;   // its standard error
    std::string log;   // the platform log the run wrote
    std::string trace; // the trace file the run wrote
};

struct StoredEvent {
    std::string id, objName, objKey, objVerb, priority, comment, createdAt;
};

// The configuration used unless a test writes its own.
std::string defaultConfig(const std::string& password = "Pw-e2e-5ecret-91",
                          const std::string& quorvaneId = "0.0.0.1 /user/quorvane 99",
                          int logLevel = 3);

class Deployment {
  public:
    Deployment();
    Deployment(const Deployment&) = delete;
    Deployment& operator=(const Deployment&) = delete;

    const std::string& dir() const { return scratch_.dir(); }
    std::string path(const std::string& name) const { return scratch_.path(name); }

    // Writes a file below the scratch folder (folders made as needed).
    void write(const std::string& name, const std::string& content) const;
    // The usual pair: quorvane.cnf and event_code.txt in the scratch folder.
    void settings(const std::string& rules, const std::string& config = defaultConfig()) const;

    // Environment of the runs: QV_PORTAL_PATH is the scratch folder,
    // QV_EVENT_STORE a SQLite file in it, QV_TRACE_FILE a file in it.
    std::map<std::string, std::string> env;
    // Variables removed from the environment of the runs.
    std::vector<std::string> unset;
    // The objects that exist for read-object (passed with --objects unless
    // empty): by default the account that test events name in field 40.
    std::string objects = "0.0.0.1 /account 42\n";
    // Texts besides the configured password that no output, log, trace or
    // store file of a run may hold (a password under a miswritten key).
    std::vector<std::string> secrets;

    // Runs cmhost with the module on the given flist text (written to a
    // file), with the objects file and extra arguments before the input.
    RunResult run(const std::string& flists, const std::vector<std::string>& args = {}) const;
    // Runs cmhost with exactly these arguments, stdin from stdinText.
    RunResult runArgs(const std::vector<std::string>& args,
                      const std::string& stdinText = "") const;

    // The rows of QUORVANE_EVENTS in id order, and the counter.
    std::vector<StoredEvent> events() const;
    long long counter() const;

  private:
    void expectSecretsKept(const RunResult& r) const;
    ScratchDir scratch_{"qv-e2e"};
};

// An flist of an event: user POID, event POID, an action array of the given
// element ids (each element holding ELEMENT_ID = elementIdValue), and extra
// field lines (level 0 unless they say otherwise).
std::string eventFlist(const std::string& eventType, const std::string& user, int arrayField,
                       const std::vector<int>& elementIds, int elementIdValue,
                       const std::string& extraLines = "");

// One record of the platform log: level letter, "FILE:LINE", and the
// message with its continuation lines joined by '\n'.
struct LogRecord {
    char level = '?';
    std::string site;
    std::string message;
};
std::vector<LogRecord> logRecords(const std::string& log);
// Index of the first record whose message equals text, at or after from;
// -1 when there is none.
int findMessage(const std::vector<LogRecord>& records, const std::string& text, int from = 0);
// Index of the first record whose message contains text, or -1.
int findContaining(const std::vector<LogRecord>& records, const std::string& text, int from = 0);
// How many records' messages contain text.
int countContaining(const std::vector<LogRecord>& records, const std::string& text);

} // namespace qv::test

#endif
