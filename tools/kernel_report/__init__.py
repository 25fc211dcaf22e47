"""SASS of the sm_90a attention kernels: extraction, checks and a per-tile performance model.

    scripts/kernel_report.sh [MODULE_OR_CUBIN] [--json] [--check] [--detail]
    PYTHONPATH=tools python -m kernel_report ...      (same)

Reads the cubins of the GPU extension module (or one .cubin) with cuobjdump and nvdisasm
(PyPI's nvidia-cuda-cuobjdump / nvidia-cuda-nvdisasm), splits each kernel into instructions
with their source lines (the build uses -lineinfo) and control codes, finds the loops (backward
branches) and the warpgroup MMA chains, and models each attention kernel on an H100 SXM and an
H20, each as today's machine and as a pessimistic one: the steady key tile of its warpgroups
(two, or three with a producer warpgroup) replayed from the control codes (sass_replay.py; its
mbarriers, TMA loads and cp.async arrivals through sass_async.py) beside bandwidth bounds from published
measurements, and per-call figures with the scheduler's plan. It prints a summary (per-tile
and per-call figures, the targets, the small-row comparison) and, with --detail, per kernel its
resources, the main loop of each warpgroup per key tile and the critical paths. A progress line
goes to standard error. Nothing here is measured on a GPU.

--check exits with status 1 when a warpgroup MMA chain has an instruction that touches its
accumulator or A registers between its WARPGROUP.ARRIVE and the WARPGROUP.DEPBAR that covers it,
or when a warpgroup's code names more registers than its setmaxnreg budget. An instruction the
replay cannot price (sass_async.Unpriced) ends the report with an error naming it and the instance;
so does a project source that the line table names and the checkout lacks (sass.MissingSource),
and an instance without any instruction carrying a `// report:` marker its model reads
(report.MissingMarker). The figures the tests hold the build to are in budgets.py.

A tool of the checkout, not part of the installed package: it reads the runtime package's
_config.py from its file (python/vesk_mla/), and the per-call figures import the package for the
simulated module's plan and are left out where it cannot load.
"""

from .call_model import *  # noqa: F401,F403  (the tool's API, one namespace for its tests and callers)
from .loop_stats import *  # noqa: F401,F403
from .loops import *  # noqa: F401,F403
from .machines import *  # noqa: F401,F403
from .pricing import *  # noqa: F401,F403
from .render import *  # noqa: F401,F403
from .report import *  # noqa: F401,F403
from .sass import *  # noqa: F401,F403
from . import sass_replay as replay_sass  # noqa: F401
