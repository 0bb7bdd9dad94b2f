// Flists, POIDs and the error buffer: the guard of every guarded call, the
// call site it keeps, lookups under the whole field number, ownership.
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "pcm_cpp.h"

namespace {

// Three of these share the number 40 and differ in type alone, so a lookup that compared just the
// number would return the wrong field. kArrayFld holds the elements in the tests below.
constexpr pin_fld_num_t kIntFld = PIN_MAKE_FLD(PIN_FLDT_INT, 40);
constexpr pin_fld_num_t kUintFld = PIN_MAKE_FLD(PIN_FLDT_UINT, 40);
constexpr pin_fld_num_t kStrFld = PIN_MAKE_FLD(PIN_FLDT_STR, 40);
constexpr pin_fld_num_t kArrayFld = PIN_MAKE_FLD(PIN_FLDT_ARRAY, 1100);

// Tests start from a cleared buffer because a guarded call on a pending error does nothing, so
// leftover bytes taken for an error would turn the calls under test into no-ops.
pin_errbuf_t cleanBuffer() {
    pin_errbuf_t eb;
    std::memset(&eb, 0xAB, sizeof eb); // clearing must reach every byte
    pin_errbuf_clear(&eb);
    return eb;
}

poid_t* makePoid(uint64_t id) {
    pin_errbuf_t eb = cleanBuffer();
    poid_t* p = pin_poid_create("0.0.0.1", "/account", id, 7, &eb);
    EXPECT_FALSE(PIN_ERR_IS_ERR(&eb));
    return p;
}

// Drops its buffer, so a failure shows only as a NULL result. The guard test needs this: creating
// a flist with the pending buffer would give NULL.
pin_flist_t* newFlist() {
    pin_errbuf_t eb = cleanBuffer();
    return pin_flist_create(&eb);
}

TEST(ErrorBuffer, LayoutAndClearing) {
    // Checked at compile time: a member added, resized or moved so that these offsets shift stops
    // the build before a test can run.
    static_assert(sizeof(pin_errbuf_t) == 64);
    static_assert(offsetof(pin_errbuf_t, pin_err) == 8);
    static_assert(offsetof(pin_errbuf_t, line_no) == 24);
    pin_errbuf_t eb = cleanBuffer();
    // The comparison is over raw bytes, so it also covers members that no test reads by name.
    unsigned char zeros[sizeof eb] = {};
    EXPECT_EQ(0, std::memcmp(&eb, zeros, sizeof eb));
}

TEST(ErrorBuffer, MarkKeepsTheSiteOfTheFirstFailure) {
    pcm::FlistPtr f(newFlist());
    pin_errbuf_t eb = cleanBuffer();

    // With no error pending, mark returns 1 and stores the call site. The failing get then adds
    // code, field and element id but leaves file and line alone, which is how the site survives to
    // the checks below.
    EXPECT_EQ(1, pin_errbuf_mark(&eb, "first.cpp", 10));
    EXPECT_EQ(nullptr, pini_flist_get(f.get(), kArrayFld, 3, 0, 0, &eb));
    EXPECT_EQ(PIN_ERR_NOT_FOUND, eb.pin_err);
    EXPECT_EQ(kArrayFld, eb.field);
    EXPECT_EQ(3, eb.rec_id);

    // A later mark while the error is pending records nothing.
    EXPECT_EQ(0, pin_errbuf_mark(&eb, "second.cpp", 20));
    EXPECT_STREQ("first.cpp", eb.filename);
    EXPECT_EQ(10, eb.line_no);

    pin_errbuf_set(&eb, PIN_ERR_STORAGE, kStrFld, "third.cpp", 30);
    EXPECT_EQ(PIN_ERR_STORAGE, eb.pin_err);
    EXPECT_STREQ("third.cpp", eb.filename);
    EXPECT_EQ(30, eb.line_no);
}

// Every guarded call does nothing while an error is pending: it returns
// NULL or 0, leaves the buffer as it was and changes nothing it was given.
TEST(ErrorBuffer, GuardedCallsSkipWhileAnErrorIsPending) {
    // Serves the setup alone. Each case gets a separate buffer with an error in it, so the flist,
    // POID and context here are built normally first.
    pin_errbuf_t clean = cleanBuffer();
    pcm::FlistPtr f(pin_flist_create(&clean));
    pcm::PoidPtr poid(makePoid(42));
    int32_t number = 5;
    pini_flist_put(f.get(), kIntFld, 0, 0, &number, &clean);
    pin_flist_elem_put(f.get(), kArrayFld, 1, pin_flist_create(&clean), &clean);
    ASSERT_FALSE(PIN_ERR_IS_ERR(&clean));
    // Snapshot compared after each case. The flist holds INT 5 and one element, so a put that went
    // through would show up as a changed value or an extra line.
    const std::string before = pcm::flistToText(f.get());
    int32_t ctx = pcm_context_create();
    ASSERT_TRUE(pcm_context_add_object(ctx, poid.get()));

    struct Case {
        const char* call;
        std::function<bool(pin_errbuf_t*)> skipped; // true: returned NULL/0 and left its outputs
    };
    const Case cases[] = {
        {"pin_flist_create", [](pin_errbuf_t* eb) { return pin_flist_create(eb) == nullptr; }},
        {"pini_flist_get",
         [&](pin_errbuf_t* eb) {
             return pini_flist_get(f.get(), kIntFld, 0, 0, 0, eb) == nullptr;
         }},
        {"pin_flist_elem_count",
         [&](pin_errbuf_t* eb) { return pin_flist_elem_count(f.get(), kArrayFld, eb) == 0; }},
        {"pini_flist_put",
         [&](pin_errbuf_t* eb) {
             // A put has no result to test, so this case returns true and relies on the snapshot:
             // had the call run, the text would show 9 instead of 5.
             int32_t other = 9;
             pini_flist_put(f.get(), kIntFld, 0, 0, &other, eb);
             // The POID still belongs to its PoidPtr. If the skipped put had taken it, the flist
             // and the pointer would both free it.
             pini_flist_put(f.get(), PIN_FLD_POID, 0, 0, poid.get(), eb); // not taken
             return true;
         }},
        {"pin_flist_elem_put",
         [&](pin_errbuf_t* eb) {
             // Made through newFlist because the pending buffer would yield NULL. The FlistPtr
             // keeps ownership, as the skipped put must not take the element.
             pcm::FlistPtr elem(newFlist());
             pin_flist_elem_put(f.get(), kArrayFld, 2, elem.get(), eb); // not taken
             return true;
         }},
        {"pin_poid_create",
         [](pin_errbuf_t* eb) { return pin_poid_create("0.0.0.1", "/a", 1, 0, eb) == nullptr; }},
        {"pin_poid_copy",
         [&](pin_errbuf_t* eb) { return pin_poid_copy(poid.get(), eb) == nullptr; }},
        {"pin_poid_to_str",
         [&](pin_errbuf_t* eb) {
             // Both outputs are watched: the text must keep its old content and len its old value
             // of 64.
             char text[64] = "untouched";
             char* p = text;
             int32_t len = sizeof text;
             pin_poid_to_str(poid.get(), &p, &len, eb);
             return std::string(text) == "untouched" && len == sizeof text;
         }},
        {"pcm_op",
         [&](pin_errbuf_t* eb) {
             pcm::FlistPtr in(newFlist());
             // The input flist needs a working buffer while eb is pending. Checking ok in the
             // result makes sure pcm_op was handed a complete input, not one whose setup had
             // failed.
             pin_errbuf_t ok = cleanBuffer();
             // The put takes what it is given, so the input gets a copy and the shared POID stays
             // with the test.
             pini_flist_put(in.get(), PIN_FLD_POID, 0, 0, pin_poid_copy(poid.get(), &ok), &ok);
             pin_flist_t* ret = nullptr;
             pcm_op(ctx, PCM_OP_READ_OBJ, 0, in.get(), &ret, eb);
             return ret == nullptr && !PIN_ERR_IS_ERR(&ok);
         }},
    };
    for (const Case& c : cases) {
        pin_errbuf_t eb = cleanBuffer();
        pin_errbuf_set(&eb, PIN_ERR_BAD_ARG, 0, "pending.cpp", 1);
        // Copied before the call so that the byte comparison also notices a call that records the
        // same error again with a different file or line.
        const pin_errbuf_t pending = eb;
        EXPECT_TRUE(c.skipped(&eb)) << c.call;
        EXPECT_EQ(0, std::memcmp(&eb, &pending, sizeof eb)) << c.call << " changed the buffer";
        EXPECT_EQ(before, pcm::flistToText(f.get())) << c.call << " changed the flist";
    }
    pcm_context_destroy(ctx);
}

TEST(Flist, LookupFindsAFieldOnlyUnderItsWholeFieldNumber) {
    pin_errbuf_t eb = cleanBuffer();
    pcm::FlistPtr f(pin_flist_create(&eb));
    int32_t number = 12;
    pini_flist_put(f.get(), kIntFld, 0, 0, &number, &eb);
    ASSERT_FALSE(PIN_ERR_IS_ERR(&eb));

    // Each probe differs from the stored field in one part: UINT 40 and STR 40 in the type, INT 41
    // in the number. A fresh buffer per probe is needed because the miss before it leaves an error
    // that would skip the next get.
    for (pin_fld_num_t other : {kUintFld, kStrFld, PIN_MAKE_FLD(PIN_FLDT_INT, 41)}) {
        pin_errbuf_t miss = cleanBuffer();
        EXPECT_EQ(nullptr, pini_flist_get(f.get(), other, 0, 0, 0, &miss));
        EXPECT_EQ(PIN_ERR_NOT_FOUND, miss.pin_err);
        EXPECT_EQ(other, miss.field);
    }
    auto* got = static_cast<int32_t*>(pini_flist_get(f.get(), kIntFld, 0, 0, 0, &eb));
    ASSERT_NE(nullptr, got);
    EXPECT_EQ(12, *got);
}

TEST(Flist, PutCopiesNumbersAndTextAndTakesPoidsAndElements) {
    pin_errbuf_t eb = cleanBuffer();
    pcm::FlistPtr f(pin_flist_create(&eb));
    int32_t number = 1;
    uint32_t big = 4294967295u;
    char text[] = "Jane";
    pini_flist_put(f.get(), kIntFld, 0, 0, &number, &eb);
    pini_flist_put(f.get(), kUintFld, 0, 0, &big, &eb);
    pini_flist_put(f.get(), kStrFld, 0, 0, text, &eb);
    poid_t* poid = makePoid(42);
    pini_flist_put(f.get(), PIN_FLD_POID, 0, 0, poid, &eb);
    ASSERT_FALSE(PIN_ERR_IS_ERR(&eb));
    // Changing the caller's variables after the put tells a copy from a kept pointer: the flist
    // must still give 1 and "Jane".
    number = 2;
    text[0] = 'X';

    EXPECT_EQ(1, *static_cast<int32_t*>(pini_flist_get(f.get(), kIntFld, 0, 0, 0, &eb)));
    // The get returns a pointer to the stored 32 bits. 4294967295 has all bits set, which reads as
    // -1 through int32_t; the text form below prints the same field as unsigned.
    EXPECT_EQ(-1, *static_cast<int32_t*>(pini_flist_get(f.get(), kUintFld, 0, 0, 0, &eb)));
    EXPECT_STREQ("Jane", static_cast<char*>(pini_flist_get(f.get(), kStrFld, 0, 0, 0, &eb)));
    // The same pointer comes back, so the POID was moved in, not copied. The flist now frees it,
    // which is why it has no PoidPtr here.
    EXPECT_EQ(poid, pini_flist_get(f.get(), PIN_FLD_POID, 0, 0, 0, &eb));

    // A second put replaces: the field stays once, the old POID is freed.
    pini_flist_put(f.get(), kIntFld, 0, 0, &number, &eb);
    // From here on the variable poid points to freed memory and must not be used.
    pini_flist_put(f.get(), PIN_FLD_POID, 0, 0, makePoid(43), &eb);
    // A put that freed the old value before storing the new one would leave the field pointing at
    // freed memory, since here both are the same object.
    pini_flist_put(f.get(), PIN_FLD_POID, 0, 0, pini_flist_get(f.get(), PIN_FLD_POID, 0, 0, 0, &eb),
                   &eb); // putting back its own POID changes nothing
    ASSERT_FALSE(PIN_ERR_IS_ERR(&eb));
    // Replacing keeps a field's place: INT was put again last and is still the first line, now
    // with 2.
    EXPECT_EQ(
        "0 40                  INT   [0] 2\n"
        "0 40                  UINT  [0] 4294967295\n"
        "0 40                  STR   [0] \"Jane\"\n"
        "0 PIN_FLD_POID        POID  [0] 0.0.0.1 /account 43 7\n",
        pcm::flistToText(f.get()));

    // An ARRAY put stores a substructure as element 0.
    pin_flist_t* sub = pin_flist_create(&eb);
    pini_flist_put(sub, kIntFld, 0, 0, &number, &eb);
    // The flist owns sub after this put, so sub is not destroyed separately.
    pini_flist_put(f.get(), PIN_MAKE_FLD(PIN_FLDT_ARRAY, 7), 0, 0, sub, &eb);
    EXPECT_EQ(sub, pini_flist_get(f.get(), PIN_MAKE_FLD(PIN_FLDT_ARRAY, 7), 0, 0, 0, &eb));
    EXPECT_FALSE(PIN_ERR_IS_ERR(&eb));
}

TEST(Flist, RefusedPutsLeaveTheValueWithTheCaller) {
    struct Case {
        pin_fld_num_t fld;
        int32_t err;
        const char* why;
    };
    const Case cases[] = {
        {PIN_MAKE_FLD(4, 40), PIN_ERR_BAD_TYPE, "no type 4"},
        {PIN_MAKE_FLD(PIN_FLDT_POID, 0), PIN_ERR_BAD_TYPE, "field number 0"},
    };
    for (const Case& c : cases) {
        pin_errbuf_t eb = cleanBuffer();
        pcm::FlistPtr f(pin_flist_create(&eb));
        poid_t* poid = makePoid(1);
        pini_flist_put(f.get(), c.fld, 0, 0, poid, &eb);
        EXPECT_EQ(c.err, eb.pin_err) << c.why;
        EXPECT_EQ(c.fld, eb.field) << c.why;
        // The put was refused, so the POID is still the caller's to free. Leaving this out would
        // leak it, and a put that had taken it anyway would lead to a double free.
        pini_client_put_cleanup(poid, PIN_FLD_POID, 0); // ASan: freed exactly once
    }
    pin_errbuf_t eb = cleanBuffer();
    pcm::FlistPtr f(pin_flist_create(&eb));
    // The text form gives each field one line and its parser accepts no \n escape, so such a value
    // could not be read back.
    char twoLines[] = "one\ntwo";
    pini_flist_put(f.get(), kStrFld, 0, 0, twoLines, &eb);
    EXPECT_EQ(PIN_ERR_BAD_ARG, eb.pin_err) << "text with a line break";
    // Without this the next put would be skipped, and its check would pass on the error left by
    // the previous one.
    pin_errbuf_clear(&eb);
    pini_flist_put(f.get(), kStrFld, 0, 0, nullptr, &eb);
    EXPECT_EQ(PIN_ERR_BAD_ARG, eb.pin_err) << "NULL value";
    // Neither refused put may leave an empty STR field behind.
    EXPECT_EQ("", pcm::flistToText(f.get()));
}

// Destroyed flists and POIDs are made again from the thread's spares: a
// new flist holds nothing of what a destroyed one held, a copy holds the
// POID it copies whatever POID was destroyed before it. Run in a thread of
// its own too, whose spares go with it (the sanitizer build sees a leak
// otherwise).
void checkRemadeFlistsAndPoids() {
    pin_errbuf_t eb = cleanBuffer();
    // Each round destroys six filled flists and then six empty ones, so later rounds also build on
    // what the second half of the round before gave back.
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 6; ++i) {
            pin_flist_t* f = pin_flist_create(&eb);
            int32_t number = i;
            pini_flist_put(f, kIntFld, 0, 0, &number, &eb);
            pini_flist_put(f, kStrFld, 0, 0, const_cast<char*>("text"), &eb);
            pini_flist_put(f, PIN_FLD_POID, 0, 0, makePoid(static_cast<uint64_t>(i)), &eb);
            pin_flist_elem_put(f, kArrayFld, 1, pin_flist_create(&eb), &eb);
            pin_flist_destroy(f);
            pin_errbuf_t peb = cleanBuffer();
            // Differs from makePoid's POIDs in database, type, id and revision, so any part left
            // over in a remade POID shows in the comparisons below.
            pin_poid_destroy(pin_poid_create("0.0.0.9", "/a/type/longer/than/its/string/room",
                                             99, 9, &peb));
        }
        // One check covers all six passes: the first failure stays in eb and makes the later
        // guarded calls skip.
        ASSERT_FALSE(PIN_ERR_IS_ERR(&eb));
        for (int i = 0; i < 6; ++i) {
            pcm::FlistPtr f(pin_flist_create(&eb));
            EXPECT_EQ("", pcm::flistToText(f.get()));
            EXPECT_EQ(nullptr, pini_flist_get(f.get(), kIntFld, 0, 0, 0, &eb));
            EXPECT_EQ(PIN_ERR_NOT_FOUND, eb.pin_err);
            // The miss above was expected, but its error would make pin_poid_copy return NULL
            // below.
            pin_errbuf_clear(&eb);
            pcm::PoidPtr original(makePoid(1000 + static_cast<uint64_t>(i)));
            pcm::PoidPtr copy(pin_poid_copy(original.get(), &eb));
            ASSERT_NE(nullptr, copy);
            EXPECT_STREQ("0.0.0.1", pin_poid_get_db(copy.get()));
            EXPECT_STREQ("/account", pin_poid_get_type(copy.get()));
            EXPECT_EQ(1000u + static_cast<uint64_t>(i), pin_poid_get_id(copy.get()));
            EXPECT_EQ(7u, pin_poid_get_rev(copy.get()));
        }
    }
}

TEST(Flist, DestroyedFlistsAndPoidsAreRemadeEmptyAndWhole) {
    checkRemadeFlistsAndPoids();
    std::thread other(checkRemadeFlistsAndPoids);
    // A std::thread destroyed while still joinable ends the program, so the join must come before
    // the test returns.
    other.join();
}

TEST(Flist, ArrayElementsAndTheirCount) {
    pin_errbuf_t eb = cleanBuffer();
    pcm::FlistPtr f(pin_flist_create(&eb));
    // The ids are neither ascending nor descending, so a sorted store could not pass the text
    // check below.
    for (pin_rec_id_t id : {5, -1, 0})
        pin_flist_elem_put(f.get(), kArrayFld, id, pin_flist_create(&eb), &eb);
    ASSERT_FALSE(PIN_ERR_IS_ERR(&eb));
    EXPECT_EQ(3, pin_flist_elem_count(f.get(), kArrayFld, &eb));
    EXPECT_NE(nullptr, pini_flist_get(f.get(), kArrayFld, -1, 0, 0, &eb));
    // Insertion order is the order of the text form.
    EXPECT_EQ(
        "0 1100                ARRAY [5]\n"
        "0 1100                ARRAY [-1]\n"
        "0 1100                ARRAY [0]\n",
        pcm::flistToText(f.get()));

    pin_flist_t* again = pin_flist_create(&eb);
    pin_flist_elem_put(f.get(), kArrayFld, 5, again, &eb);
    EXPECT_EQ(PIN_ERR_DUPLICATE, eb.pin_err);
    EXPECT_EQ(5, eb.rec_id);
    // The duplicate was refused, so the new flist is still the caller's and is freed here; the
    // element already stored under 5 stays.
    pini_client_put_cleanup(again, kArrayFld, 0);

    struct Case {
        pin_fld_num_t fld;
        int32_t err;
        const char* why;
    };
    int32_t number = 1;
    pin_errbuf_clear(&eb);
    // Stores the INT field so that the second case asks for the count of a field that is present
    // but of another type.
    pini_flist_put(f.get(), kIntFld, 0, 0, &number, &eb);
    const Case cases[] = {
        {PIN_MAKE_FLD(PIN_FLDT_ARRAY, 1101), PIN_ERR_NOT_FOUND, "absent array"},
        {kIntFld, PIN_ERR_BAD_TYPE, "an INT field is no array"},
    };
    for (const Case& c : cases) {
        pin_errbuf_t miss = cleanBuffer();
        EXPECT_EQ(0, pin_flist_elem_count(f.get(), c.fld, &miss)) << c.why;
        EXPECT_EQ(c.err, miss.pin_err) << c.why;
    }
    pin_errbuf_t miss = cleanBuffer();
    EXPECT_EQ(nullptr, pini_flist_get(f.get(), kArrayFld, 6, 0, 0, &miss));
    EXPECT_EQ(PIN_ERR_NOT_FOUND, miss.pin_err) << "absent element";
    EXPECT_EQ(6, miss.rec_id);
}

// Small flists and arrays are searched by a walk and large ones by their
// index: every field and element is found, and only those, on both sides of
// the change and after a flist grows across it.
TEST(Flist, LookupsAgreeAtEverySize) {
    for (int size : {1, 16, 17, 40}) {
        pin_errbuf_t eb = cleanBuffer();
        pcm::FlistPtr f(pin_flist_create(&eb));
        for (int n = 1; n <= size; ++n) {
            // Values and element ids follow from n, so a hit on the wrong entry is noticed: field
            // 4 must hold 40. Ids are multiples of 3, which leaves gaps, and element 1 is absent
            // at each size.
            int32_t number = n * 10;
            pini_flist_put(f.get(), PIN_MAKE_FLD(PIN_FLDT_INT, n), 0, 0, &number, &eb);
            pin_flist_elem_put(f.get(), kArrayFld, n * 3, pin_flist_create(&eb), &eb);
        }
        ASSERT_FALSE(PIN_ERR_IS_ERR(&eb)) << size;
        for (int n = 1; n <= size; ++n) {
            auto* got = static_cast<int32_t*>(
                pini_flist_get(f.get(), PIN_MAKE_FLD(PIN_FLDT_INT, n), 0, 0, 0, &eb));
            ASSERT_NE(nullptr, got) << size << " field " << n;
            EXPECT_EQ(n * 10, *got);
            EXPECT_NE(nullptr, pini_flist_get(f.get(), kArrayFld, n * 3, 0, 0, &eb))
                << size << " element " << n * 3;
        }
        EXPECT_EQ(size, pin_flist_elem_count(f.get(), kArrayFld, &eb));
        // One probe lies just past the last number; the other uses a number that is present, but
        // under another type.
        for (pin_fld_num_t absent :
             {PIN_MAKE_FLD(PIN_FLDT_INT, size + 1), PIN_MAKE_FLD(PIN_FLDT_UINT, 1)}) {
            pin_errbuf_t miss = cleanBuffer();
            EXPECT_EQ(nullptr, pini_flist_get(f.get(), absent, 0, 0, 0, &miss));
            EXPECT_EQ(PIN_ERR_NOT_FOUND, miss.pin_err) << size;
        }
        pin_errbuf_t miss = cleanBuffer();
        EXPECT_EQ(nullptr, pini_flist_get(f.get(), kArrayFld, 1, 0, 0, &miss));
        EXPECT_EQ(PIN_ERR_NOT_FOUND, miss.pin_err) << size << " absent element";
        pin_flist_t* again = pin_flist_create(&eb);
        pin_flist_elem_put(f.get(), kArrayFld, size * 3, again, &eb);
        EXPECT_EQ(PIN_ERR_DUPLICATE, eb.pin_err) << size;
        pini_client_put_cleanup(again, kArrayFld, 0);
    }
}

TEST(Poid, TextFitsItsBufferOrIsRefused) {
    pcm::PoidPtr poid(makePoid(42));
    const std::string want = "0.0.0.1 /account 42 7";
    // The text is 21 characters long, so the sizes are 22, which just leaves room for the
    // terminating NUL, and 21, which does not.
    for (int32_t size :
         {static_cast<int32_t>(want.size()) + 1, static_cast<int32_t>(want.size())}) {
        pin_errbuf_t eb = cleanBuffer();
        char buffer[64];
        std::memset(buffer, 'x', sizeof buffer);
        char* p = buffer;
        // len goes in as the room in bytes, NUL included, and comes back as the text length
        // without it: 22 in, 21 out.
        int32_t len = size;
        pin_poid_to_str(poid.get(), &p, &len, &eb);
        if (size > static_cast<int32_t>(want.size())) {
            EXPECT_FALSE(PIN_ERR_IS_ERR(&eb));
            EXPECT_EQ(want, buffer);
            EXPECT_EQ(static_cast<int32_t>(want.size()), len);
        } else {
            EXPECT_EQ(PIN_ERR_BAD_ARG, eb.pin_err) << "one byte short";
            // A refusal still leaves a valid empty string. The 'x' fill shows that no part of the
            // text was written after it.
            EXPECT_EQ('\0', buffer[0]);
            EXPECT_EQ('x', buffer[1]) << "nothing written past the refusal";
        }
    }
    pin_errbuf_t eb = cleanBuffer();
    pcm::PoidPtr copy(pin_poid_copy(poid.get(), &eb));
    ASSERT_TRUE(copy);
    EXPECT_NE(poid.get(), copy.get());
    EXPECT_STREQ("/account", pin_poid_get_type(copy.get()));
    EXPECT_EQ(7u, pin_poid_get_rev(copy.get()));
}

TEST(Poid, CreateAndParseCheckEveryItem) {
    struct Case {
        const char* text;
        bool revisionOptional;
        bool ok;
        const char* why;
    };
    const Case cases[] = {
        {"0.0.0.1 /account 42 7", false, true, "all four items"},
        {"  0.0.0.1\t/a/b 0 0  ", false, true, "blanks around items"},
        {"0.0.0.1 /account 18446744073709551615 0", false, true, "largest id"},
        {"0.0.0.1 /account 42", true, true, "revision may be absent in the objects file"},
        {"0.0.0.1 /account 42", false, false, "revision required in the text form"},
        {"0.0.0.1 /account 42 7 8", true, false, "five items"},
        {"", true, false, "nothing"},
        {"0.0.1 /account 42 7", false, false, "three database numbers"},
        {"0.0.0.0.1 /account 42 7", false, false, "five database numbers"},
        {"0.0..1 /account 42 7", false, false, "empty database number"},
        {"0.0.0.x /account 42 7", false, false, "letter in the database"},
        {"0.0.0.1 account 42 7", false, false, "type without '/'"},
        {"0.0.0.1 /account -42 7", false, false, "negative id"},
        {"0.0.0.1 /account 18446744073709551616 7", false, false, "id beyond 64 bits"},
        {"0.0.0.1 /account 42 7x", false, false, "letter in the revision"},
    };
    for (const Case& c : cases) {
        std::string reason;
        pcm::PoidPtr p = pcm::parsePoid(c.text, c.revisionOptional, reason);
        // Result and reason must agree: a POID comes with an empty reason, NULL with a filled one.
        EXPECT_EQ(c.ok, p != nullptr) << c.why << ": " << reason;
        EXPECT_EQ(c.ok, reason.empty()) << c.why;
    }
    // Creation takes the items separately, so it can be given a type with a blank in it, which the
    // parser would split into two items. Such a POID would not survive its own text form.
    for (auto [db, type] : {std::pair{"0.0.1", "/a"}, {"0.0.0.1", "a"}, {"0.0.0.1", "/a b"}}) {
        pin_errbuf_t eb = cleanBuffer();
        EXPECT_EQ(nullptr, pin_poid_create(db, type, 1, 1, &eb)) << db << " " << type;
        EXPECT_EQ(PIN_ERR_BAD_POID, eb.pin_err) << db << " " << type;
    }
}

} // namespace
