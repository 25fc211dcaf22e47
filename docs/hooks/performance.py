"""MkDocs hook: the performance page's figures, generated from the kernel report when the docs are
built (never copied by hand). The report disassembles the GPU module and replays every kernel
instance (about a minute on one core), so its result is kept in build/docs/kernel_report.json
under a hash of the GPU and simulated modules, the package's Python sources and the report's
own (tools/kernel_report): a rebuild of unchanged inputs reads it back, any change makes it anew."""

from __future__ import annotations

import hashlib
import json
import logging
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PACKAGE = os.path.join(ROOT, "python", "vesk_mla")
TOOLS = os.path.join(ROOT, "tools")
REPORT_TOOL = os.path.join(TOOLS, "kernel_report")
CACHE = os.path.join(ROOT, "build", "docs", "kernel_report.json")
MARKER = "<!-- kernel report -->"

log = logging.getLogger(f"mkdocs.plugins.{__name__}")


def _inputs_digest(paths) -> str:
    digest = hashlib.sha256()
    for path in sorted(paths):
        digest.update(os.path.relpath(path, ROOT).encode())
        with open(path, "rb") as f:
            digest.update(f.read())
    return digest.hexdigest()


def _report(kernel_report, module: str) -> dict:
    sources = [os.path.join(d, n) for d in (PACKAGE, REPORT_TOOL) for n in os.listdir(d)
               if n.endswith((".py", ".so"))]
    digest = _inputs_digest(sources)
    try:
        with open(CACHE) as f:
            cached = json.load(f)
        if cached.get("digest") == digest:
            return cached["report"]
    except (OSError, ValueError):
        pass
    report = kernel_report.build_report(module)
    os.makedirs(os.path.dirname(CACHE), exist_ok=True)
    with open(CACHE, "w") as f:
        json.dump({"digest": digest, "report": report}, f)
    return report


def _figure(value, unit: str) -> str:
    return "n/a" if value is None else f"{value:g} {unit}"


def _targets_table(targets) -> list:
    lines = ["| target (model, worst over query types) | today's machine | pessimistic machine | goal | holds (pessimistic) |",
             "|---|---|---|---|---|"]
    for t in targets:
        holds = {True: "yes", False: "no", None: "n/a"}[t["holds_pessimistic"]]
        unit = t["unit"]
        lines.append(f"| {t['target']} | {_figure(t['today'], unit)} | {_figure(t['pessimistic'], unit)} "
                     f"| {t['op']} {t['goal']:g} {unit} | {holds} |")
    return lines


def generated_section() -> str:
    """The targets as a table and the report's own summary (with its assumptions) as text."""
    for path in (os.path.dirname(PACKAGE), TOOLS):
        if path not in sys.path:
            sys.path.insert(0, path)
    import kernel_report

    module = kernel_report.find_gpu_module(PACKAGE)
    missing = [t for t in ("cuobjdump", "nvdisasm") if kernel_report.find_tool(t) is None]
    if module is None or missing:
        reason = "the GPU module is not built" if module is None else f"{', '.join(missing)} not found"
        log.warning(f"performance page: no figures, {reason} (scripts/build.sh, scripts/install.sh)")
        return f"*The figures are missing from this build of the docs: {reason}.*"
    report = _report(kernel_report, module)
    lines = ["## Targets", "",
             "Each target's figure on today's machine and on the pessimistic one, from the report's "
             "`targets` (model, not measured).", ""]
    lines += _targets_table(report["targets"])
    lines += ["", "## The report's summary", "",
              "The output of `scripts/kernel_report.sh` (without `--detail`) for this build, "
              "its assumptions last:", "", "```text"]
    lines += kernel_report.format_summary(report)[1:]
    lines += ["```"]
    return "\n".join(lines)


def on_page_markdown(markdown, page, config, files):
    if MARKER not in markdown:
        return markdown
    return markdown.replace(MARKER, generated_section())
