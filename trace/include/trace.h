/*
 * trace.h - debug traces.
 *
 * trace_debug formats printf-style and appends one line (UTC timestamp,
 * process id, text) to the file named by QV_TRACE_FILE, with a single write
 * so that lines of several processes never interleave. When the variable is
 * unset the trace is discarded. Text from data must be passed as an argument
 * of a fixed format, never as the format.
 */
#ifndef TRACE_H
#define TRACE_H

#ifdef __cplusplus
extern "C" {
#endif

void trace_debug(const char* format, ...) __attribute__((format(printf, 1, 2)));

/* 1 when traces are written (QV_TRACE_FILE is set); lets a caller skip
 * composing a trace that would be discarded. */
int trace_enabled(void);

#ifdef __cplusplus
}
#endif

#endif /* TRACE_H */
