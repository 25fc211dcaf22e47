"""Runnable examples (``python -m vesk_mla.examples.<name>``)."""
