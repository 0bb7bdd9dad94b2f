// process_id.h - this process's id, for log records, traces and the event
// store's check that a connection is its own.
#ifndef QV_PROCESS_ID_H
#define QV_PROCESS_ID_H

#include <sys/types.h>

namespace qv {

// The id of the calling process. Read from the system once, and again in a
// child after fork(), so that a record written by the child carries the
// child's id.
pid_t processId();

} // namespace qv

#endif // QV_PROCESS_ID_H
