// replaced by the event store
