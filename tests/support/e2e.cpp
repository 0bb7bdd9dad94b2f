/*
 * Runs cmhost in a temporary folder and turns what it leaves into values a test can compare. A
 * test writes the settings first, then calls run, which builds an argument list and hands it to
 * runArgs; that starts the process, reads back log and trace, and searches the results for secrets
 * before returning them. The event store is read separately, by opening the SQLite file that env
 * names. Log and trace are removed before each run, the store is not.
 */
#include "e2e.h"

#include <sqlite3.h>

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "process.h"

namespace qv::test {

// The password goes in verbatim, under the same key that expectSecretsKept looks up later, so the
// two spellings must stay alike.
std::string defaultConfig(const std::string& password, const std::string& quorvaneId,
                          int logLevel) {
    return "-- settings of the test deployment\n"
           "ODBC Name = QVSTORE\n"
           "db user = qvuser\n"
           "db password = " +
           password +
           "\n"
           "quorvane id = " +
           quorvaneId +
           "\n"
           "log level = " +
           std::to_string(logLevel) +
           "\n"
           "log file = qv.log\n";
}

Deployment::Deployment() {
    // A test may change these before a run, but runArgs reads the trace from trace.txt in the
    // scratch folder, whatever QV_TRACE_FILE says by then.
    env["QV_PORTAL_PATH"] = dir();
    env["QV_EVENT_STORE"] = "sqlite:" + path("events.db");
    env["QV_TRACE_FILE"] = path("trace.txt");
}

void Deployment::write(const std::string& name, const std::string& content) const {
    scratch_.write(name, content);
}

void Deployment::settings(const std::string& rules, const std::string& config) const {
    write("quorvane.cnf", config);
    write("event_code.txt", rules);
}

RunResult Deployment::run(const std::string& flists, const std::vector<std::string>& args) const {
    write("input.flist", flists);
    std::vector<std::string> all;
    // With args {"--loglevel", "4"} the list becomes --objects, the path of objects.txt,
    // --loglevel, 4, the path of input.flist.
    if (!objects.empty()) {
        write("objects.txt", objects);
        all = {"--objects", path("objects.txt")};
    }
    all.insert(all.end(), args.begin(), args.end());
    all.push_back(path("input.flist"));
    return runArgs(all);
}

RunResult Deployment::runArgs(const std::vector<std::string>& args,
                              const std::string& stdinText) const {
    const std::string logPath = path("cm.pinlog"), tracePath = path("trace.txt");
    // readFile gives empty text for a missing file, so after this a run that writes no log shows
    // an empty one, not that of the run before.
    std::filesystem::remove(logPath);
    std::filesystem::remove(tracePath);

    Command c{QV_CMHOST_PATH, {"--module", QV_MODULE_PATH, "--log", logPath}, env, unset, dir(),
              stdinText};
    c.args.insert(c.args.end(), args.begin(), args.end());
    ProcessResult p = runProcess(c);
    RunResult r{p.status, p.out, p.err, readFile(logPath), readFile(tracePath)};
    expectSecretsKept(r);
    return r;
}

// Every run is also a secrets check: the configured database password, and
// every text of secrets, must appear in no output, log, trace or store file
// of the run.
void Deployment::expectSecretsKept(const RunResult& r) const {
    // Read back from the file, so a configuration written with write is covered as well as one
    // from settings. Without the file only the texts of secrets are checked.
    std::istringstream config(readFile(path("quorvane.cnf")));
    std::string line, password;
    while (std::getline(config, line)) {
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        auto trim = [](std::string t) {
            // Text that is all white becomes empty: the first erase takes everything, and in the
            // second npos + 1 wraps to 0.
            const char* white = " \t\r\n\v\b";
            t.erase(0, t.find_first_not_of(white));
            t.erase(t.find_last_not_of(white) + 1);
            return t;
        };
        if (trim(line.substr(0, eq)) != "db password") continue;
        std::string value = line.substr(eq + 1);
        // The value ends at a second '=': "db password = abcdef = x" gives "abcdef". Only the
        // first line with this key counts.
        password = trim(value.substr(0, value.find('=')));
        break;
    }
    // An empty string must not be put in secrets: find would match it at 0 in each text and fail
    // the run.
    std::vector<std::string> kept = secrets;
    if (password.size() >= 6) kept.push_back(password); // shorter: not told from other text
    std::vector<std::pair<std::string, std::string>> places = {{"standard output", r.out},
                                                               {"standard error", r.err},
                                                               {"platform log", r.log},
                                                               {"trace file", r.trace}};
    // SQLite can hold recent changes in a -wal or -journal file beside the database. One that does
    // not exist reads as empty and passes.
    for (const char* suffix : {"", "-wal", "-journal"}) {
        std::string store = env.count("QV_EVENT_STORE") ? env.at("QV_EVENT_STORE") : "";
        if (store.rfind("sqlite:", 0) == 0) store = store.substr(7);
        if (!store.empty()) places.push_back({"store " + store + suffix, readFile(store + suffix)});
    }
    for (const std::string& secret : kept)
        for (const auto& [where, text] : places)
            EXPECT_EQ(text.find(secret), std::string::npos)
                << "the secret " << secret << " reached the " << where;
}

namespace {
std::string storePath(const Deployment& d) {
    // at throws when a test has erased the variable, so events and counter need it set. "sqlite:"
    // is 7 characters: "sqlite:/tmp/events.db" gives "/tmp/events.db".
    std::string s = d.env.at("QV_EVENT_STORE");
    return s.rfind("sqlite:", 0) == 0 ? s.substr(7) : s;
}
std::string column(sqlite3_stmt* st, int i) {
    // SQL NULL comes as a null pointer and ends up as empty text. The copy is needed because
    // SQLite's pointer does not outlive the next step.
    const unsigned char* t = sqlite3_column_text(st, i);
    return t ? reinterpret_cast<const char*>(t) : "";
}
} // namespace

std::vector<StoredEvent> Deployment::events() const {
    std::vector<StoredEvent> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(storePath(*this).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) !=
        SQLITE_OK) {
        // SQLite usually hands out a handle even when opening fails, and it must be closed too.
        // The caller sees no rows, just as for an empty table.
        sqlite3_close(db);
        return rows;
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT EVENT_ID, OBJ_NAME, OBJ_KEY, OBJ_VERB, PRIORITY, COMMENT, "
                           "CREATED_AT FROM QUORVANE_EVENTS ORDER BY EVENT_ID",
                           -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
            // The columns fill StoredEvent by position, so the SELECT list and the struct's
            // members must keep the same order.
            rows.push_back({column(st, 0), column(st, 1), column(st, 2), column(st, 3),
                            column(st, 4), column(st, 5), column(st, 6)});
        }
    }
    // The statement goes first, since sqlite3_close refuses while one is open. After a failed
    // prepare st is null, which finalize accepts.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
}

long long Deployment::counter() const {
    // Stays -1 when the store cannot be opened, the table is missing or it has no row.
    long long value = -1;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(storePath(*this).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT CURRENT_EVENT_ID FROM QUORVANE_CURRENT_EVENT_ID", -1,
                               &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW) {
            value = sqlite3_column_int64(st, 0);
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return value;
}

std::string eventFlist(const std::string& eventType, const std::string& user, int arrayField,
                       const std::vector<int>& elementIds, int elementIdValue,
                       const std::string& extraLines) {
    std::ostringstream f;
    f << "0 PIN_FLD_POID POID [0] 0.0.0.1 " << eventType << " 3021 0\n";
    if (!user.empty()) f << "0 PIN_FLD_USERID POID [0] " << user << "\n";
    f << "0 40 POID [0] 0.0.0.1 /account 42 7\n";
    for (int id : elementIds) {
        f << "0 " << arrayField << " ARRAY [" << id << "]\n";
        f << "1     ELEMENT_ID INT [0] " << elementIdValue << "\n";
    }
    // extraLines must end with its own newline; otherwise the next one merely ends its last line
    // and the flist lacks its closing blank line.
    f << extraLines;
    f << "\n";
    return f.str();
}

std::vector<LogRecord> logRecords(const std::string& log) {
    std::vector<LogRecord> records;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '\t') {
            // Appending from position 1 drops the tab. A continuation with no record before it is
            // ignored.
            if (!records.empty()) records.back().message.append("\n").append(line, 1);
            continue;
        }
        // L TIMESTAMP PID FILE:LINE MESSAGE
        LogRecord r;
        r.level = line.empty() ? '?' : line[0];
        std::size_t pos = 0;
        // Finds the third space, the one before the site. In "E 12:00 77 a.c:5 msg here" pos goes
        // 1, 7, 10; siteEnd is 16, so the site is the 5 characters "a.c:5". A line with fewer than
        // three spaces is skipped.
        for (int field = 0; field < 3 && pos != std::string::npos; ++field)
            pos = line.find(' ', pos + 1);
        if (pos == std::string::npos) continue;
        std::size_t siteEnd = line.find(' ', pos + 1);
        r.site = line.substr(pos + 1,
                             siteEnd == std::string::npos ? std::string::npos : siteEnd - pos - 1);
        r.message = siteEnd == std::string::npos ? "" : line.substr(siteEnd + 1);
        records.push_back(r);
    }
    return records;
}

int findMessage(const std::vector<LogRecord>& records, const std::string& text, int from) {
    // A negative from counts as 0. Passing the last result plus 1 finds the next match.
    for (std::size_t i = static_cast<std::size_t>(from < 0 ? 0 : from); i < records.size(); ++i)
        if (records[i].message == text) return static_cast<int>(i);
    return -1;
}

int findContaining(const std::vector<LogRecord>& records, const std::string& text, int from) {
    for (std::size_t i = static_cast<std::size_t>(from < 0 ? 0 : from); i < records.size(); ++i)
        if (records[i].message.find(text) != std::string::npos) return static_cast<int>(i);
    return -1;
}

int countContaining(const std::vector<LogRecord>& records, const std::string& text) {
    int n = 0;
    // A record counts once, however often the text occurs in it.
    for (const LogRecord& record : records)
        if (record.message.find(text) != std::string::npos) ++n;
    return n;
}

} // namespace qv::test
