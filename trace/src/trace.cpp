// replaced by the trace library
