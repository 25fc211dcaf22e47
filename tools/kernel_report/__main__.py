"""The command line: scripts/kernel_report.sh, or python -m kernel_report with tools/ on the path."""

from __future__ import annotations

import argparse
import json
import sys
from typing import Optional, Sequence

from . import __doc__ as PACKAGE_DOC
from .render import format_report
from .report import build_report
from .sass import find_gpu_module


def main(argv: Optional[Sequence[str]] = None) -> int:
    ap = argparse.ArgumentParser(prog="kernel_report", description=PACKAGE_DOC.split("\n\n")[0])
    ap.add_argument("path", nargs="?", help="GPU module (.so) or cubin; default: the built GPU module")
    ap.add_argument("--json", action="store_true", help="print the report as JSON")
    ap.add_argument("--check", action="store_true",
                    help="exit 1 on MMA chain violations or registers beyond a warpgroup's setmaxnreg budget")
    ap.add_argument("--top", type=int, default=12, help="source lines listed per loop (default: %(default)s)")
    ap.add_argument("--detail", action="store_true",
                    help="after the summary, every instance in full: loops by source line, model figures per machine, "
                         "critical paths")
    args = ap.parse_args(argv)
    path = args.path or find_gpu_module()
    if path is None:
        print("no GPU module built (python/vesk_mla/_vesk_mla_rolkadenupfix*.so); build it or pass a path", file=sys.stderr)
        return 2
    rep = build_report(path)
    print(json.dumps(rep, indent=1) if args.json else format_report(rep, args.top, args.detail))
    if args.check and any(s["chain_violations"] or not all(b["fits"] for b in s["register_budgets"].values())
                          for s in rep["kernels"].values()):
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
