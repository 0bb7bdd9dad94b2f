// replaced by the platform layer sources
