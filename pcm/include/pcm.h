/*
 * pcm.h - the platform layer: flists, POIDs, the error buffer, the
 * read-object operation and the platform log. This header is the layer's C
 * interface and compiles as C; the C++ helpers (owning pointers, the flist
 * text form, POID parsing) are in pcm_cpp.h.
 *
 * Calling convention, in five rules:
 *  1. Every call that takes a pin_errbuf_t is guarded: while the buffer's
 *     error indicator (pin_err) is nonzero the call does nothing and returns
 *     NULL (or a count of 0).
 *  2. Before a guarded call the caller records its call site with
 *     PIN_ERR_SITE / pin_errbuf_mark; the record is made only while no error
 *     is pending, so the site of the first failure is what stays.
 *  3. Only the error indicator tells whether a call worked; a result of NULL
 *     or 0 alone says nothing.
 *  4. Values returned by pini_flist_get are borrowed: they belong to the
 *     flist and live as long as it does. pini_flist_put takes ownership of
 *     POID and ARRAY values and copies integer and text values; after a
 *     skipped or failed put the caller hands the value to
 *     pini_client_put_cleanup.
 *  5. What pin_flist_create, pin_poid_create and pin_poid_copy return is the
 *     caller's, released with pin_flist_destroy and pin_poid_destroy (both
 *     accept NULL).
 */
#ifndef PCM_H
#define PCM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- field numbers ---------------------------------------------------- */

typedef uint32_t pin_fld_num_t;
typedef int32_t pin_rec_id_t;

enum {
    PIN_FLDT_INT = 1,
    PIN_FLDT_UINT = 2,
    PIN_FLDT_ENUM = 3,
    PIN_FLDT_STR = 5,
    PIN_FLDT_POID = 7,
    PIN_FLDT_ARRAY = 9
};

#define PIN_FLD_NUMBER_MASK 0x00FFFFFFu
#define PIN_MAKE_FLD(type, num) \
    ((pin_fld_num_t)((((uint32_t)(type)&0xFFu) << 24) | ((uint32_t)(num)&PIN_FLD_NUMBER_MASK)))
#define PIN_GET_TYPE_FROM_FLD(fld) ((int32_t)(((uint32_t)(fld)) >> 24))
#define PIN_GET_NUM_FROM_FLD(fld) ((int32_t)(((uint32_t)(fld)) & PIN_FLD_NUMBER_MASK))

#define PIN_FLD_POID PIN_MAKE_FLD(PIN_FLDT_POID, 16)      /* 0x07000010 */
#define PIN_FLD_USERID PIN_MAKE_FLD(PIN_FLDT_POID, 63)    /* 0x0700003F */
#define PIN_FLD_ELEMENT_ID PIN_MAKE_FLD(PIN_FLDT_INT, 65) /* 0x01000041 */

/* ---- error buffer ----------------------------------------------------- */

enum {
    PIN_ERR_NONE = 0,
    PIN_ERR_NO_MEM = 1,
    PIN_ERR_NOT_FOUND = 3,
    PIN_ERR_BAD_ARG = 4,
    PIN_ERR_BAD_TYPE = 5,
    PIN_ERR_DUPLICATE = 6,
    PIN_ERR_BAD_POID = 7,
    PIN_ERR_STORAGE = 8,        /* the event store did not record an event */
    PIN_ERR_STORAGE_UNKNOWN = 9 /* the event store lost the answer to an event's commit:
                                   whether it was recorded is unknown */
};

/* 64 bytes, cleared by zeroing. pin_err is the error indicator. */
typedef struct pin_errbuf {
    int32_t location;     /* 0 */
    int32_t pin_errclass; /* 4 */
    int32_t pin_err;      /* 8: nonzero while an error is pending */
    pin_fld_num_t field;  /* 12: field the failure concerns, if any */
    pin_rec_id_t rec_id;  /* 16: element id the failure concerns */
    int32_t reserved;     /* 20 */
    int32_t line_no;      /* 24: call site of the last guarded call */
    int32_t reserved2;    /* 28 */
    const char* filename; /* 32: its source file name */
    int32_t facility;     /* 40 */
    int32_t msg_id;       /* 44 */
    int64_t err_time;     /* 48 */
    int64_t reserved3;    /* 56 */
} pin_errbuf_t;

#define PIN_ERR_IS_ERR(ebufp) ((ebufp)->pin_err != PIN_ERR_NONE)
#define PIN_ERR_CLEAR_ERR(ebufp) pin_errbuf_clear(ebufp)

/* Zeroes all 64 bytes. */
void pin_errbuf_clear(pin_errbuf_t* ebufp);

/* Records file and line as the call site when no error is pending and
 * returns 1; returns 0 (recording nothing) while an error is pending. */
int pin_errbuf_mark(pin_errbuf_t* ebufp, const char* file, int32_t line);

/* Sets an error (used by callers that detect a failure of their own, such
 * as an event that did not reach the store). Overwrites a pending error. */
void pin_errbuf_set(pin_errbuf_t* ebufp, int32_t err, pin_fld_num_t field, const char* file,
                    int32_t line);

/* ---- connection record and registration table ------------------------ */

/* What the host passes as the connection. Only ctx_handle (byte offset 12)
 * is read by a module: it names the context for pcm_op. */
typedef struct cm_connection {
    int32_t reserved[3];
    int32_t ctx_handle;
    void* host_data;
} cm_connection_t;

typedef struct pin_flist pin_flist_t;
typedef struct pin_poid poid_t;

typedef void (*pin_opcode_func_t)(cm_connection_t* connp, int32_t opcode, int32_t flags,
                                  pin_flist_t* in_flistp, pin_flist_t** ret_flistpp,
                                  pin_errbuf_t* ebufp);

/* One entry of a module's registration table; a zero opcode ends it. */
typedef struct cm_fm_config {
    int32_t opcode;
    const char* func_name;
} cm_fm_config_t;

/* ---- POIDs ------------------------------------------------------------ */

/* db is the dotted database text ("0.0.0.1"), type begins with '/'. */
poid_t* pin_poid_create(const char* db, const char* type, uint64_t id, uint64_t rev,
                        pin_errbuf_t* ebufp);
poid_t* pin_poid_copy(const poid_t* poidp, pin_errbuf_t* ebufp);
void pin_poid_destroy(poid_t* poidp);
const char* pin_poid_get_db(const poid_t* poidp);
const char* pin_poid_get_type(const poid_t* poidp);
uint64_t pin_poid_get_id(const poid_t* poidp);
uint64_t pin_poid_get_rev(const poid_t* poidp);

/* Writes "DB TYPE ID REV" into *strpp, a buffer of *lenp bytes (guarded).
 * A text that does not fit sets PIN_ERR_BAD_ARG and leaves the buffer
 * empty. On success *lenp holds the text's length. */
void pin_poid_to_str(const poid_t* poidp, char** strpp, int32_t* lenp, pin_errbuf_t* ebufp);

/* ---- flists ----------------------------------------------------------- */

pin_flist_t* pin_flist_create(pin_errbuf_t* ebufp);
void pin_flist_destroy(pin_flist_t* flistp);

/* Guarded lookup of fld (and, for ARRAY fields, the element elem_id).
 * Returns a borrowed pointer: int32_t* (types 1-3), const char* text (5),
 * poid_t* (7), the element flist (9). A missing field, element or a NULL
 * flist sets PIN_ERR_NOT_FOUND (PIN_ERR_BAD_ARG for NULL). optional and
 * reserved are passed as 0. */
void* pini_flist_get(const pin_flist_t* flistp, pin_fld_num_t fld, pin_rec_id_t elem_id,
                     int32_t optional, int32_t reserved, pin_errbuf_t* ebufp);

/* Guarded put of a non-array field (ARRAY values: see pin_flist_elem_put).
 * Ownership as in rule 4. A field already present is replaced. */
void pini_flist_put(pin_flist_t* flistp, pin_fld_num_t fld, int32_t optional, int32_t reserved,
                    void* valp, pin_errbuf_t* ebufp);

/* Guarded put of element elem_id of array fld; takes ownership of elemp.
 * An element id already present sets PIN_ERR_DUPLICATE. As with
 * pini_flist_put, a skipped or failed put leaves elemp with the caller. */
void pin_flist_elem_put(pin_flist_t* flistp, pin_fld_num_t fld, pin_rec_id_t elem_id,
                        pin_flist_t* elemp, pin_errbuf_t* ebufp);

/* Releases a value whose put was skipped or failed (POIDs and flists). */
void pini_client_put_cleanup(void* valp, pin_fld_num_t fld, int32_t reserved);

/* Guarded count of the elements of array fld; an absent array sets
 * PIN_ERR_NOT_FOUND and gives 0. */
int32_t pin_flist_elem_count(const pin_flist_t* flistp, pin_fld_num_t fld, pin_errbuf_t* ebufp);

/* ---- operations ------------------------------------------------------- */

#define PCM_OP_READ_OBJ 3

/* Guarded. Opcode 3 reads the object named by the PIN_FLD_POID of in_flistp
 * from the context's object list: found, *ret_flistpp becomes a new flist
 * holding PIN_FLD_POID (the caller's); not found, PIN_ERR_NOT_FOUND. Other
 * opcodes set PIN_ERR_BAD_ARG. */
void pcm_op(int32_t ctx_handle, int32_t opcode, int32_t flags, pin_flist_t* in_flistp,
            pin_flist_t** ret_flistpp, pin_errbuf_t* ebufp);

/* Host side: a context with an empty object list; objects are added one by
 * one (copied). Returns the handle (> 0) or 0 on failure. */
int32_t pcm_context_create(void);
int pcm_context_add_object(int32_t ctx_handle, const poid_t* poidp);
void pcm_context_destroy(int32_t ctx_handle);

/* ---- platform log ----------------------------------------------------- */

enum {
    PIN_ERR_LEVEL_NONE = 0,
    PIN_ERR_LEVEL_ERROR = 1,
    PIN_ERR_LEVEL_WARNING = 2,
    PIN_ERR_LEVEL_DEBUG = 3
};

/* Host side: opens the log (path, or "-" for standard error); appends. */
int pin_log_open(const char* path);
void pin_log_close(void);

/* Host side, around each opcode call: the records the calling thread logs
 * between pin_log_hold and pin_log_release are written together when it
 * releases them (and whenever they fill 64 KiB), each write holding whole
 * records: one write per call instead of one per record. A log that goes
 * to standard error or standard output is not held, so that its records
 * keep their place among the module's other output. */
void pin_log_hold(void);
void pin_log_release(void);
/* Host side, from a handler of a fatal signal (SIGSEGV, SIGABRT, ...) on
 * the thread that faulted: writes the whole records it holds, so that the
 * log of the call that crashed is not lost with it. Async-signal-safe. */
void pin_log_write_held_on_fault(void);

void pin_err_set_level(int32_t level);
int32_t pin_err_get_level(void);
/* 1 when a message of this level would be written: lets a caller skip
 * formatting a message that the level in force discards. */
int pin_log_enabled(int32_t level);

/* One record per message; the message is data, never a format. */
void pin_err_log_msg(int32_t level, const char* msg, const char* file, int32_t line);

/* Several messages of one level and source file, one record each, appended
 * together with a single write: the same records as that many calls of
 * pin_err_log_msg, for one write instead of several. */
typedef struct pin_log_line {
    const char* msg;
    int32_t line;
} pin_log_line_t;
void pin_err_log_msgs(int32_t level, const char* file, const pin_log_line_t* lines, size_t count);
void pin_log_flist(int32_t level, const char* msg, const char* file, int32_t line,
                   const pin_flist_t* flistp);
void pin_log_poid(int32_t level, const char* msg, const char* file, int32_t line,
                  const poid_t* poidp);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* Records the call site (this file and line) before a guarded call. */
#define PIN_ERR_SITE(ebufp, file) pin_errbuf_mark((ebufp), (file), __LINE__)

#endif /* PCM_H */
