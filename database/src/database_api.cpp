// database_api.cpp - the four calls of database.h over the chosen backend.
//
// The calls of one event form one transaction, tracked here as a step:
// Idle -> IdRead (database_getEventId) -> Advanced (database_incrementEventId)
// -> Idle (database_addEvent commits). A call made out of that order fails
// and rolls back whatever was open, with one exception: database_getEventId
// with a transaction still open (its event was given up before the add)
// rolls the stale transaction back, says so in one line, and starts afresh;
// the rolled-back id is the one it reads again, so no id is lost.
//
// The connection is made by database_connect and again, with the saved
// credentials, by the next database_getEventId after a connect that failed
// or a connection that was lost. A process that inherited its parent's
// connection across fork() leaves it alone and opens its own.
#include "database.h"

#include <sys/types.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "bounded_text.h"
#include "event_store.h"
#include "process_id.h"
#include "store_config.h"
#include "store_diagnostics.h"
#include "utc_timestamp.h"

namespace qv::db {

bool parseEventId(const char* text, EventId& id) {
    return parseDecimal(text, std::numeric_limits<EventId>::max(), id);
}

namespace {

enum class Step { Idle, IdRead, Advanced };

class Session {
  public:
    ~Session() { dropStore(); }

    int connect(const char* user, const char* password) {
        std::lock_guard<std::mutex> lock(mutex_);
        call_ = "database_connect";
        outcomeUnknown_ = false;
        setCredentials(user, password);
        dropStore();
        wroteSqlite_.clear();
        return openStore("database_connect") ? 1 : 0;
    }

    int getEventId(char* eventId) {
        static constexpr const char* kCall = "database_getEventId";
        std::lock_guard<std::mutex> lock(mutex_);
        call_ = kCall;
        outcomeUnknown_ = false;
        if (eventId == nullptr) return failure(kCall, "the event id buffer is null");
        TextRef idText(eventId, DATABASE_EVENT_ID_SIZE);
        idText.clear();
        checkOwner();
        if (step_ != Step::Idle) {
            std::string stale = "abandoned the unfinished transaction of event " +
                                std::to_string(id_) + " and starts a new one";
            abandonTransaction();
            reportLine(kCall, stale, secrets_);
        }
        EventId id = 0;
        std::string error;
        bool hadStore = store_ != nullptr;
        bool read = readId(kCall, id, error);
        // A connection found lost at the read had nothing of this event on
        // it: open a new one and read once more.
        if (!read && hadStore && store_ == nullptr) {
            error.clear();
            read = readId(kCall, id, error);
        }
        if (!read && error.empty()) return 0; // the open failed and said why
        if (!read) return failure(kCall, "cannot read the event id: " + error);
        // The buffer was cleared above: the decimal text is its whole text.
        if (!idText.appendDecimal(static_cast<long long>(id))) {
            idText.clear();
            abandonTransaction();
            return failure(kCall, "the current event id does not fit in " +
                                      std::to_string(kMaxIdChars) + " characters");
        }
        id_ = id;
        step_ = Step::IdRead;
        return 1;
    }

    int incrementEventId() {
        static constexpr const char* kCall = "database_incrementEventId";
        std::lock_guard<std::mutex> lock(mutex_);
        call_ = kCall;
        outcomeUnknown_ = false;
        checkOwner();
        if (step_ != Step::IdRead) {
            return outOfOrder(kCall, "no event id has been read (database_getEventId comes first)");
        }
        if (id_ == INT64_MAX) {
            abandonTransaction();
            return failure(kCall, "the current event id is at its largest value");
        }
        std::string error;
        if (!store_->advanceCounter(id_ + 1, error)) {
            abandonTransaction();
            return failure(kCall,
                           "cannot advance the event id " + std::to_string(id_) + ": " + error);
        }
        step_ = Step::Advanced;
        return 1;
    }

    int addEvent(const char* eventId, const EventRecord& fields) {
        static constexpr const char* kCall = "database_addEvent";
        std::lock_guard<std::mutex> lock(mutex_);
        call_ = kCall;
        outcomeUnknown_ = false;
        checkOwner();
        if (step_ != Step::Advanced) {
            return outOfOrder(kCall,
                              "the event id has not been read and advanced "
                              "(database_getEventId and database_incrementEventId come first)");
        }
        EventId given = 0;
        if (!parseEventId(eventId, given) || given != id_) {
            abandonTransaction();
            return failure(kCall, "the event id given is not " + std::to_string(id_) +
                                      ", the id read in this transaction");
        }
        EventRecord record = fields;
        record.id = id_;
        UtcTimestamp createdAt = utcTimestampNow();
        record.createdAt = createdAt.c_str();
        std::string error;
        CommitOutcome outcome = store_->insertAndCommit(record, error);
        step_ = Step::Idle;
        if (outcome != CommitOutcome::Stored) {
            abandonTransaction();
            outcomeUnknown_ = outcome == CommitOutcome::Unknown;
            return failure(kCall, "cannot store event " + std::to_string(id_) + ": " + error);
        }
        // Stored after all, once the store had asked again: worth a line.
        if (!error.empty())
            reportLine(kCall, "event " + std::to_string(id_) + ": " + error, secrets_);
        return 1;
    }

    void disconnect() {
        std::lock_guard<std::mutex> lock(mutex_);
        dropStore();
        wroteSqlite_.clear();
    }

    int lastOutcomeUnknown() {
        std::lock_guard<std::mutex> lock(mutex_);
        return outcomeUnknown_ ? 1 : 0;
    }

    // A failure that escaped as an exception (memory exhausted): the event
    // is given up like any other failure.
    int exceptionFailure(const char* call, const char* what) {
        std::lock_guard<std::mutex> lock(mutex_);
        abandonTransaction();
        return failure(call, what);
    }

  private:
    void setCredentials(const char* user, const char* password) {
        wipe(credentials_.password);
        credentials_.user = user != nullptr ? user : "";
        credentials_.password = password != nullptr ? password : "";
    }

    static void wipe(std::string& secret) {
        if (!secret.empty()) explicit_bzero(secret.data(), secret.size());
        secret.clear();
    }

    // Opens the store that QV_EVENT_STORE names now. On failure reports one
    // line for call and leaves no store.
    bool openStore(const char* call) {
        StoreConfig config;
        std::string error;
        secrets_.assign({credentials_.password});
        if (!storeConfigFromEnvironment(config, error)) {
            reportLine(call, "cannot choose the store from QV_EVENT_STORE: " + error, secrets_);
            return false;
        }
        if (config.kind == StoreKind::Postgres) {
            for (std::string& s : urlSecrets(config.target)) secrets_.push_back(std::move(s));
        }
        std::unique_ptr<EventStore> store =
            config.kind == StoreKind::Postgres
                ? makePostgresStore(config, credentials_, error)
                : makeSqliteStore(config, config.target != wroteSqlite_);
        if (store != nullptr) {
            store->setProgress(
                [this](const std::string& line) { reportLine(call_, line, secrets_); });
        }
        if (store == nullptr || !store->open(error)) {
            reportLine(call, "cannot open the " + describeStore(config) + ": " + error, secrets_);
            return false;
        }
        store_ = std::move(store);
        owner_ = processId();
        if (config.kind == StoreKind::Sqlite) wroteSqlite_ = config.target;
        return true;
    }

    // Begins the transaction and reads the id, opening the store first when
    // there is none. Leaves error empty when the open failed (it reported
    // itself); drops a connection found lost.
    bool readId(const char* call, EventId& id, std::string& error) {
        if (store_ == nullptr && !openStore(call)) return false;
        if (store_->beginAndReadId(id, error)) return true;
        abandonTransaction();
        return false;
    }

    // A connection inherited across fork() belongs to the parent: closing
    // it here would end the parent's session or drop its file locks. It is
    // kept, untouched and never closed, and this process opens its own.
    void checkOwner() {
        if (store_ != nullptr && owner_ != processId()) {
            static auto* inherited = new std::vector<std::unique_ptr<EventStore>>();
            inherited->push_back(std::move(store_));
            step_ = Step::Idle;
        }
    }

    // Rolls back whatever is open; drops a connection that can no longer be
    // used, so that the next call needing the store opens a new one.
    void abandonTransaction() {
        step_ = Step::Idle;
        if (store_ == nullptr) return;
        store_->rollback();
        if (!store_->usable()) store_.reset();
    }

    void dropStore() {
        checkOwner();
        if (store_ != nullptr) store_->rollback();
        store_.reset();
        step_ = Step::Idle;
    }

    int outOfOrder(const char* call, const char* why) {
        std::string text = why;
        if (step_ != Step::Idle)
            text += "; the open transaction of event " + std::to_string(id_) + " is rolled back";
        abandonTransaction();
        return failure(call, text);
    }

    int failure(const char* call, const std::string& why) {
        reportLine(call, why, secrets_);
        return 0;
    }

    std::mutex mutex_;
    Credentials credentials_;
    std::vector<std::string> secrets_;
    std::unique_ptr<EventStore> store_;
    pid_t owner_ = 0;
    // The SQLite file this session has opened since its last connect: if
    // it vanishes, a reopen does not create a new one in its place.
    std::string wroteSqlite_;
    Step step_ = Step::Idle;
    EventId id_ = 0;
    bool outcomeUnknown_ = false; // the last add failed with its outcome unknown
    const char* call_ = "";       // the call under way, which the store's lines name
};

Session& session() {
    static Session instance;
    return instance;
}

template <typename Call>
int guarded(const char* name, Call call) {
    try {
        return call();
    } catch (const std::exception& e) {
        return session().exceptionFailure(name, e.what());
    } catch (...) {
        return session().exceptionFailure(name, "unexpected failure");
    }
}

} // namespace
} // namespace qv::db

using qv::db::guarded;
using qv::db::session;

extern "C" int database_connect(const char* user, const char* password) {
    return guarded("database_connect", [&] { return session().connect(user, password); });
}

extern "C" int database_getEventId(char* eventId) {
    return guarded("database_getEventId", [&] { return session().getEventId(eventId); });
}

extern "C" int database_incrementEventId(void) {
    return guarded("database_incrementEventId", [&] { return session().incrementEventId(); });
}

extern "C" int database_addEvent(const char* eventId, const char* objName, const char* objKey,
                                 const char* objVerb, const char* priority, const char* comment) {
    return guarded("database_addEvent", [&] {
        qv::db::EventRecord fields;
        fields.objName = objName;
        fields.objKey = objKey;
        fields.objVerb = objVerb;
        fields.priority = priority;
        fields.comment = comment;
        return session().addEvent(eventId, fields);
    });
}

extern "C" int database_lastOutcomeUnknown(void) {
    return guarded("database_lastOutcomeUnknown", [] { return session().lastOutcomeUnknown(); });
}

extern "C" void database_disconnect(void) {
    guarded("database_disconnect", [] {
        session().disconnect();
        return 1;
    });
}
