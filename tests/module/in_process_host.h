// in_process_host.h - the module called in this process as a host would:
// the settings of one customer-create rule in a scratch deployment, the
// platform log open in it, one parsed event and a context holding the
// account that event names. For tests of what only one process shows
// (threads, levels the host changes between calls).
#ifndef QV_TESTS_IN_PROCESS_HOST_H
#define QV_TESTS_IN_PROCESS_HOST_H

#include <gtest/gtest.h>

#include <cstdlib>

#include "FmEvent.h"
#include "e2e.h"
#include "pcm_cpp.h"

namespace qv::test {

class InProcessHost {
  public:
    InProcessHost() {
        d.settings("/event/customer | C | 1100 | 40 | 40 exists | customer.create | 1 | c\n",
                   defaultConfig("Pw-e2e-5ecret-91", "0.0.0.1 /user/quorvane 99", 1));
        setenv("QV_PORTAL_PATH", d.dir().c_str(), 1);
        setenv("QV_EVENT_STORE", d.env.at("QV_EVENT_STORE").c_str(), 1);
        unsetenv("QV_TRACE_FILE");
        EXPECT_EQ(pin_log_open(d.path("cm.pinlog").c_str()), 1);
        parsed_ = pcm::parseFlists(
            eventFlist("/event/customer", "0.0.0.1 /user/clerk 2 1", 1100, {1}, 0));
        EXPECT_FALSE(parsed_.error);
        ctx_ = pcm_context_create();
        pcm::PoidPtr account = pcm::parsePoid("0.0.0.1 /account 42", true);
        EXPECT_EQ(pcm_context_add_object(ctx_, account.get()), 1);
    }
    ~InProcessHost() { finish(); }
    InProcessHost(const InProcessHost&) = delete;
    InProcessHost& operator=(const InProcessHost&) = delete;

    // One call of the opcode on the event; true when it left the error
    // buffer clean.
    bool call() const {
        cm_connection_t conn{};
        conn.ctx_handle = ctx_;
        pin_flist_t* ret = nullptr;
        pin_errbuf_t ebuf{};
        do_custom_opcode(&conn, QV_OPCODE, 0, parsed_.flists.at(0).get(), &ret, &ebuf);
        return !PIN_ERR_IS_ERR(&ebuf);
    }

    // Closes the log and the context, so that the log can be read whole.
    void finish() {
        if (ctx_ == 0) return;
        pin_log_close();
        pcm_context_destroy(ctx_);
        ctx_ = 0;
    }

    std::vector<LogRecord> logRecords() const {
        return qv::test::logRecords(readFile(d.path("cm.pinlog")));
    }

    Deployment d;

  private:
    pcm::ParseResult parsed_;
    int32_t ctx_ = 0;
};

} // namespace qv::test

#endif
