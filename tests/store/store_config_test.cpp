// Reading QV_EVENT_STORE, and keeping passwords out of diagnostics.
#include <gtest/gtest.h>

#include <cstdlib>

#include "store_config.h"
#include "store_diagnostics.h"

namespace qv::db {
namespace {

// Runs parseStoreName over a table of names. In accepted rows the kind and target are compared; in
// refused rows they are fillers that the loop never reads.
TEST(StoreConfig, NamesChooseTheBackend) {
    struct Case {
        const char* name;
        bool ok;
        StoreKind kind;
        const char* target;
        const char* why;
    };
    const Case cases[] = {
        {nullptr, true, StoreKind::Sqlite, "quorvane_events.db", "unset: the default"},
        {"", true, StoreKind::Sqlite, "quorvane_events.db", "empty: the default"},
        {"sqlite:/var/qv/events.db", true, StoreKind::Sqlite, "/var/qv/events.db", "prefixed"},
        {"events.db", true, StoreKind::Sqlite, "events.db", "a bare path"},
        {"sqlite::memory:", true, StoreKind::Sqlite, ":memory:", "in memory"},
        {"postgresql:///qv?host=/tmp", true, StoreKind::Postgres, "postgresql:///qv?host=/tmp",
         "postgresql URL"},
        {"postgres://u@db/qv", true, StoreKind::Postgres, "postgres://u@db/qv", "short scheme"},
        {"sqlite:", false, StoreKind::Sqlite, "", "an empty path"},
        {"POSTGRESQL://db/qv", true, StoreKind::Postgres, "postgresql://db/qv",
         "capital scheme, given to libpq in small letters"},
        {"Postgres://u:p@db/qv", true, StoreKind::Postgres, "postgres://u:p@db/qv", "mixed case"},
        {"host=/tmp dbname=qv password=x", true, StoreKind::Postgres,
         "host=/tmp dbname=qv password=x", "a key=value string"},
        {"  pasword = x host=db", true, StoreKind::Postgres, "  pasword = x host=db",
         "a misspelt keyword is still no file name (libpq refuses it)"},
        {"SQLite:events.db", true, StoreKind::Sqlite, "events.db", "the sqlite prefix in capitals"},
        {"mysql://u:secret@db/qv", false, StoreKind::Sqlite, "", "another scheme"},
        {"postgresq://u:secret@db/qv", false, StoreKind::Sqlite, "", "a misspelt scheme"},
        {"./dir/events.db", true, StoreKind::Sqlite, "./dir/events.db", "a relative path"},
        {"user:secret@db/qv", false, StoreKind::Sqlite, "", "a URL without its scheme"},
        {"user:secret@db", false, StoreKind::Sqlite, "", "the same, no database"},
        {"sqlite:u:secret@db", false, StoreKind::Sqlite, "", "the same after sqlite:"},
        {"mysql:u:secret@db", false, StoreKind::Sqlite, "", "a scheme without //"},
        {"//u:secret@db/qv", false, StoreKind::Sqlite, "", "only the scheme left out"},
        {"/var/qv/a:b/c@d.db", true, StoreKind::Sqlite, "/var/qv/a:b/c@d.db",
         "':' and '@' in different components"},
        {"sqlite:/var/qv/ops@site.db", true, StoreKind::Sqlite, "/var/qv/ops@site.db",
         "an '@' alone"},
    };
    for (const Case& c : cases) {
        // Fresh for each row, so a target or error left by an earlier name cannot satisfy a later
        // check.
        StoreConfig config;
        std::string error;
        EXPECT_EQ(parseStoreName(c.name, config, error), c.ok) << c.why;
        if (!c.ok) {
            EXPECT_FALSE(error.empty()) << c.why;
            // Refused rows that carry a password all spell it "secret", so this one search shows
            // that the error text does not repeat it.
            EXPECT_EQ(error.find("secret"), std::string::npos) << error;
            continue;
        }
        EXPECT_EQ(config.kind, c.kind) << c.why;
        EXPECT_EQ(config.target, c.target) << c.why;
    }
}

// Checks two views of the same string: redactUrl gives the text fit to show, and urlSecrets gives
// the values to hide elsewhere.
TEST(StoreConfig, UrlPasswordsAreRedacted) {
    struct Case {
        const char* url;
        const char* shown;
        // Order and count matter, since whole vectors are compared: the password as written comes
        // first, then its decoded form if that differs. "p%40ss" gives two entries, "s3cret" just
        // one.
        std::vector<std::string> secrets;
    };
    // The last '@' before the host ends the password, so "a:b@c@h/d" hides "b@c". The misspelt
    // keyword "pasword" is masked too, and quotes around a value stay while its contents go.
    const Case cases[] = {
        {"postgresql://qv:s3cret@db:5432/events", "postgresql://qv:***@db:5432/events", {"s3cret"}},
        {"postgresql://qv@db/events", "postgresql://qv@db/events", {}},
        {"postgresql:///events?host=/tmp&password=p%40ss&user=qv",
         "postgresql:///events?host=/tmp&password=***&user=qv",
         {"p%40ss", "p@ss"}},
        {"postgres://a:b@c@h/d", "postgres://a:***@h/d", {"b@c"}},
        {"postgresql://db/events?sslmode=require", "postgresql://db/events?sslmode=require", {}},
        {"postgresql://:only@db", "postgresql://:***@db", {"only"}},
        {"host=db password=s3cret user=qv", "host=db password=*** user=qv", {"s3cret"}},
        {"host=db pasword=s3cret", "host=db pasword=***", {"s3cret"}},
        {"host=db password = 'a b\\'c' user=qv",
         "host=db password = '***' user=qv",
         {"a b\\'c", "a b'c"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(redactUrl(c.url), c.shown) << c.url;
        EXPECT_EQ(urlSecrets(c.url), c.secrets) << c.url;
    }
}

// A value that is not a whole number of seconds in bounds takes the
// default and says so, naming the value; unset or empty takes it quietly.
// The resolve time and the wait for a writable server are read alike.
TEST(StoreConfig, StoreSecondsAreWholeAndBounded) {
    struct Case {
        const char* text;
        int seconds;
        bool refused;
    };
    // Both ends of the range are accepted, and 3601 falls back to 10 rather than being clamped to
    // 3600. A leading space or plus sign is refused, although strtol would take it, and the
    // twenty-digit row is too large for a 64-bit integer.
    const Case cases[] = {
        {nullptr, 10, false},
        {"", 10, false},
        {"3", 3, false},
        {"0", 0, false},
        {"3600", 3600, false},
        {"3601", 10, true},
        {"-1", 10, true},
        {"2s", 10, true},
        {" 2", 10, true},
        {"+2", 10, true},
        {"99999999999999999999", 10, true},
    };
    struct Setting {
        const char* variable;
        int (*read)(std::string&);
    };
    // The environment belongs to the whole process, so each variable is unset after its rows to
    // keep the last value from reaching later tests.
    for (Setting setting : {Setting{kResolveVariable, resolveSecondsFromEnvironment},
                            Setting{kWaitVariable, waitSecondsFromEnvironment}}) {
        for (const Case& c : cases) {
            // The null check is needed because appending a null pointer to a std::string is
            // undefined.
            SCOPED_TRACE(std::string(setting.variable) + "=" + (c.text ? c.text : "unset"));
            // Unset and empty are separate cases, and setenv needs a real string. Its last
            // argument, 1, makes it replace the previous row's value.
            if (c.text == nullptr) {
                ::unsetenv(setting.variable);
            } else {
                ::setenv(setting.variable, c.text, 1);
            }
            // Filled beforehand so that the quiet rows prove the reader clears old text instead of
            // merely leaving it alone.
            std::string refusal = "left from before";
            EXPECT_EQ(setting.read(refusal), c.seconds);
            if (c.refused) {
                // Adding c.text is fine here because the null row is not a refused one.
                EXPECT_EQ(refusal, std::string(setting.variable) + "=\"" + c.text +
                                       "\" is not a whole number of seconds from 0 to 3600, so "
                                       "10 s were allowed");
            } else {
                EXPECT_EQ(refusal, "");
            }
        }
        ::unsetenv(setting.variable);
    }
}

TEST(StoreDiagnostics, OneLineWithoutSecrets) {
    std::string message = "FATAL:  password authentication failed\n\tfor \"hunter2\"\r\n";
    // The line break and tab together become one space and the trailing break is dropped, yet the
    // double space after "FATAL:" survives. The empty secret must be skipped, as an empty string
    // matches at every position.
    EXPECT_EQ(scrubMessage(message, {"hunter2", ""}),
              "FATAL:  password authentication failed for \"***\"");
    // The shorter secret is listed first on purpose: replacing in list order would turn "abcdef"
    // into "***def" and leak its tail.
    EXPECT_EQ(scrubMessage("key abcdef and abc", {"abc", "abcdef"}), "key *** and ***")
        << "a longer secret is hidden whole";
}

} // namespace
} // namespace qv::db
