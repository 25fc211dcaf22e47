"""The kernel report: SASS of the built GPU module's attention kernels, its checks and a per-tile
and per-call performance model (a model: nothing here is measured on a GPU). A tool of the
checkout, not installed with the runtime package: run scripts/kernel_report.sh, or
``PYTHONPATH=tools python -m kernel_report``."""

from .report import *  # noqa: F401,F403
from .report import replay_sass  # noqa: F401
