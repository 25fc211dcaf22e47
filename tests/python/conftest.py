"""Shared pytest fixtures: every test starts and ends on the default simulated device."""

import os
import sys

import pytest

import vesk_mla

# The kernel report is a tool of the checkout (tools/kernel_report), not part of the package.
TOOLS_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "tools")
if TOOLS_DIR not in sys.path:
    sys.path.insert(0, TOOLS_DIR)

# What a simulated device reports unless a test chooses otherwise: compute capability 9.0 with
# 132 multiprocessors.
DEFAULT_SIM_DEVICE = (9, 0, 132)


@pytest.fixture(autouse=True)
def default_sim_device():
    """Resets the simulated device's properties before and after each test (when it is built)."""
    if vesk_mla.sim_module_loaded():
        vesk_mla.set_sim_device_properties(*DEFAULT_SIM_DEVICE)
    yield
    if vesk_mla.sim_module_loaded():
        vesk_mla.set_sim_device_properties(*DEFAULT_SIM_DEVICE)
