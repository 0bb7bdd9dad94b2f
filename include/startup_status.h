/* startup_status.h - an optional query of the module that a host may look
 * up (dlsym) after its first call: whether the module's start-up stopped,
 * so that the module will record no event, and why; and the id of the
 * first event this process recorded. The opcode's calls stay clean when
 * start-up stops (the platform requires it), so without this query a host
 * could only read the platform log. A host that finds no such symbol goes
 * on without it. */
#ifndef FM_QV_STARTUP_STATUS_H
#define FM_QV_STARTUP_STATUS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The symbol's name, for dlsym. */
#define FM_QV_STATUS_SYMBOL "fm_qv_status"

enum {
    FM_QV_STARTUP_NOT_RUN = 0, /* no call has run start-up yet */
    FM_QV_STARTUP_READY = 1,   /* start-up went through: rules read */
    FM_QV_STARTUP_STOPPED = 2  /* start-up stopped: no event is recorded */
};

enum { FM_QV_STATUS_REASON_SIZE = 1024, FM_QV_STATUS_EVENT_ID_SIZE = 50 };

struct fm_qv_status_info {
    uint32_t size;   /* set by the caller to sizeof(struct fm_qv_status_info) */
    int32_t startUp; /* one of FM_QV_STARTUP_* */
    /* STOPPED: why, in the words of the platform log's line, less the
     * words "start-up stopped, " that some of them open with (shortened
     * with "..." when it does not fit); else empty. */
    char stopReason[FM_QV_STATUS_REASON_SIZE];
    /* The id of the first event this process recorded; empty for none. */
    char firstEventId[FM_QV_STATUS_EVENT_ID_SIZE];
};

/* Fills status; returns 1, or 0 (status untouched) when status is null or
 * its size is not this header's. */
typedef int (*fm_qv_status_func_t)(struct fm_qv_status_info* status);

#ifdef __cplusplus
}
#endif

#endif /* FM_QV_STARTUP_STATUS_H */
