"""Integrations of the operators with model libraries (imported on demand, each needs its library)."""
