// pcm_op's read-object operation against the host's object list.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pcm_cpp.h"

namespace {

// Checks pcm_op's read of objects from a context that the host fills beforehand. A request flist
// is parsed from text and handed over with a context number; the answer is a new flist owned by
// the caller, or an error code and no flist. Objects are found by database, type and id, and the
// revision returned is the listed one. A context has to be created and filled before the read and
// destroyed after it, which the fixture does around each test and the thread test does in each
// round.
pcm::FlistPtr readRequest(const char* poidText) {
    pcm::ParseResult r =
        pcm::parseFlists(std::string("0 PIN_FLD_POID POID [0] ") + poidText + "\n");
    return r.flists.empty() ? nullptr : std::move(r.flists[0]);
}

class ReadObject : public ::testing::Test {
  protected:
    void SetUp() override {
        ctx_ = pcm_context_create();
        ASSERT_GT(ctx_, 0);
        for (const char* text : {"0.0.0.1 /account 42", "0.0.0.1 /account 43 5"}) {
            // The POID is freed at the end of each pass, yet later reads must find the object, so
            // the context cannot depend on this pointer.
            pcm::PoidPtr p = pcm::parsePoid(text, true);
            ASSERT_TRUE(pcm_context_add_object(ctx_, p.get()));
        }
    }
    void TearDown() override { pcm_context_destroy(ctx_); }

    // The text of what reading poidText returns; the error code when it fails.
    std::string readText(const char* poidText) const {
        pcm::FlistPtr in = readRequest(poidText);
        pin_errbuf_t eb;
        pin_errbuf_clear(&eb);
        pin_flist_t* ret = nullptr;
        pcm_op(ctx_, PCM_OP_READ_OBJ, 0, in.get(), &ret, &eb);
        // Takes ownership before the error check, so a returned flist is freed on both ways out.
        pcm::FlistPtr owned(ret);
        if (PIN_ERR_IS_ERR(&eb)) return "error " + std::to_string(eb.pin_err);
        return pcm::flistToText(ret);
    }

    int32_t ctx_ = 0;
};

TEST_F(ReadObject, FindsListedObjectsWhateverTheRevision) {
    // The request says revision 99 and the answer says 5: the revision asked for plays no part in
    // the match.
    EXPECT_EQ("0 PIN_FLD_POID        POID  [0] 0.0.0.1 /account 43 5\n",
              readText("0.0.0.1 /account 43 99"));
}

TEST_F(ReadObject, AnObjectListedAgainGivesItsLastRevision) {
    // Account 42 is already listed by SetUp. Adding it again must replace the revision, so the
    // read gives 9.
    pcm::PoidPtr again = pcm::parsePoid("0.0.0.1 /account 42 9", true);
    ASSERT_TRUE(pcm_context_add_object(ctx_, again.get()));
    EXPECT_EQ("0 PIN_FLD_POID        POID  [0] 0.0.0.1 /account 42 9\n",
              readText("0.0.0.1 /account 42 0"));
}

TEST_F(ReadObject, EveryOtherReadFails) {
    struct Case {
        const char* request; // flist text, or nullptr for a NULL flist
        // Added to the fixture's context number; 1000 gives a number that this test has not
        // created.
        int32_t ctxOffset;
        int32_t opcode;
        int32_t err;
        const char* why;
    };
    const Case cases[] = {
        {"0 PIN_FLD_POID POID [0] 0.0.0.1 /account 44 0\n", 0, 3, PIN_ERR_NOT_FOUND,
         "id not listed"},
        {"0 PIN_FLD_POID POID [0] 0.0.0.2 /account 42 0\n", 0, 3, PIN_ERR_NOT_FOUND,
         "other database"},
        {"0 PIN_FLD_POID POID [0] 0.0.0.1 /Account 42 0\n", 0, 3, PIN_ERR_NOT_FOUND, "other type"},
        {"0 40 POID [0] 0.0.0.1 /account 42 0\n", 0, 3, PIN_ERR_NOT_FOUND, "no PIN_FLD_POID"},
        {"0 PIN_FLD_POID POID [0] 0.0.0.1 /account 42 0\n", 0, 4, PIN_ERR_BAD_ARG, "other opcode"},
        {"0 PIN_FLD_POID POID [0] 0.0.0.1 /account 42 0\n", 1000, 3, PIN_ERR_BAD_ARG,
         "unknown context"},
        {nullptr, 0, 3, PIN_ERR_BAD_ARG, "NULL flist"},
    };
    for (const Case& c : cases) {
        // A nullptr request becomes an empty text, which yields no flist, and the call below then
        // passes NULL.
        pcm::ParseResult r = pcm::parseFlists(c.request ? c.request : "");
        pin_errbuf_t eb;
        pin_errbuf_clear(&eb);
        pin_flist_t* ret = nullptr;
        pcm_op(ctx_ + c.ctxOffset, c.opcode, 0, r.flists.empty() ? nullptr : r.flists[0].get(),
               &ret, &eb);
        EXPECT_EQ(c.err, eb.pin_err) << c.why;
        // A failed read must leave the caller's pointer as it was, so there is nothing to free.
        EXPECT_EQ(nullptr, ret) << c.why;
    }
}

// The registry serves several threads at once: contexts made, filled, read
// and destroyed concurrently never see each other's objects.
TEST(Contexts, AreSharedSafelyBetweenThreads) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures] {
            // Each thread reads an object of its own, so a hit on an object from another thread
            // would not match its request.
            std::string mine = "0.0.0.1 /thread " + std::to_string(t) + " 0";
            pcm::FlistPtr in = readRequest(mine.c_str());
            pcm::PoidPtr poid = pcm::parsePoid(mine, false);
            for (int i = 0; i < kRounds; ++i) {
                int32_t ctx = pcm_context_create();
                // Even rounds list the object and odd rounds leave the context empty. An object
                // kept from an earlier context would make an odd round succeed.
                if (i % 2 == 0) pcm_context_add_object(ctx, poid.get());
                pin_errbuf_t eb;
                pin_errbuf_clear(&eb);
                pin_flist_t* ret = nullptr;
                pcm_op(ctx, PCM_OP_READ_OBJ, 0, in.get(), &ret, &eb);
                pin_flist_destroy(ret);
                // Round 0 expects no error and round 1 expects one; any other result counts. Each
                // thread writes its own element of failures, which is read after join().
                if (PIN_ERR_IS_ERR(&eb) != (i % 2 == 1)) ++failures[t];
                pcm_context_destroy(ctx);
            }
        });
    }
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(0, failures[t]) << "thread " << t;
}

} // namespace
