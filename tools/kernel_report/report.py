"""The report of a GPU module: each attention instance's summary and model figures, the
small-row comparison and the targets."""

from __future__ import annotations

import copy
import os
import sys
from typing import Dict, List, Optional, Tuple

from . import sass_replay as replay_sass
from .call_model import call_model, model_assumptions
from .loop_stats import kernel_summary
from .machines import (
    CALL_CASES, COMPARISON_HEADS, COMPARISON_TOPK, DETAILED_MACHINES, H100_PESSIMISTIC,
    H100_PESSIMISTIC_FULL_CONVERSION, H20, H20_PESSIMISTIC, H20_PESSIMISTIC_WIDE_RATE, Hardware, MACHINES,
    PESSIMISTIC_ASSUMPTIONS, SETTLED_MACHINES, _instance_key, is_fp8, is_small, model_cases, short_name,
    small_rows_instance, required_markers, tile_rows)
from .budgets import TARGETS
from .pricing import tile_model
from .sass import Kernel, attention_kernels, load, markers


# ----------------------------------------------------------------------------------- report


_REPORTS: Dict[Tuple[str, int, int, bool], dict] = {}


def build_report(path: str, calls: bool = True) -> dict:
    """The report of a GPU module or cubin (kept per file, size and modification time, so that
    callers asking for one instance after another disassemble the module once)."""
    st = os.stat(path)
    key = (os.path.abspath(path), st.st_size, st.st_mtime_ns, calls)
    if key not in _REPORTS:
        _REPORTS[key] = _build_report(path, calls)
    return copy.deepcopy(_REPORTS[key])


def _progress(text: str) -> None:
    """One progress line on standard error: rewritten in place on a terminal, else a line each."""
    if sys.stderr.isatty():
        sys.stderr.write(f"\r\033[K{text}")
    else:
        sys.stderr.write(text + "\n")
    sys.stderr.flush()


def _build_report(path: str, calls: bool) -> dict:
    _progress(f"kernel report: disassembling {os.path.basename(path)}")
    kernels = load(path)
    att = attention_kernels(kernels)
    out = {"module": os.path.abspath(path), "kernels": {}, "total_kernels": len(kernels)}
    for i, (name, k) in enumerate(att.items()):
        _progress(f"kernel report: instance {i + 1}/{len(att)} ({short_name(name)})")
        try:
            out["kernels"][name] = _instance_report(k, calls)
        except replay_sass.Unpriced as e:  # an instruction the replay cannot price: no figure at all
            raise replay_sass.Unpriced(f"{short_name(name)} ({k.demangled or name}): {e}") from None
    if sys.stderr.isatty():
        sys.stderr.write("\r\033[K")
    out["small_rows_comparison"] = small_rows_comparison(out["kernels"])
    out["targets"] = targets(out["kernels"], out["small_rows_comparison"])
    out["model_assumptions"] = model_assumptions() + H20.sources() + list(PESSIMISTIC_ASSUMPTIONS)
    return out


class MissingMarker(RuntimeError):
    """An instance without any instruction carrying a `// report:` marker its model reads."""


def check_markers(k: Kernel) -> None:
    """Raises MissingMarker naming the instance and the markers of required_markers that no
    instruction carries (a marker moved off its statement's first line, or its code gone): the
    model would price the instance without the block silently."""
    found = set().union(*(markers(ins) for ins in k.instrs))
    missing = [m for m in required_markers(k.name) if m not in found]
    if missing:
        raise MissingMarker(f"{short_name(k.name)} ({k.demangled or k.name}): no instruction carries the "
                            f"report marker(s) {', '.join(missing)}")


def _instance_report(k: Kernel, calls: bool) -> dict:
    """One attention instance's summary and model figures on every machine."""
    name = k.name
    check_markers(k)
    s = kernel_summary(k)
    if not ("wg0" in s["loops"] and "wg1" in s["loops"]):
        # an instance the model cannot read is an error, not an instance without figures
        raise replay_sass.Unpriced(f"no key-tile loops of both warpgroups found (found: {sorted(s['loops']) or 'none'})")
    if all(i.high is not None for i in k.instrs[:8]):
        fp8 = is_fp8(name)
        cases = model_cases(name)
        for key, hw in MACHINES:
            # The critical path and findings of the first case on each H100; the settled
            # replay on today's machines.
            s[key] = [tile_model(k, h, t, fp8, hw, detail=(h, t) == cases[0] and key in DETAILED_MACHINES,
                                 settled=key in SETTLED_MACHINES) for h, t in cases]
        # The other ends of the stated ranges, for the cases the targets read.
        if fp8 and not is_small(name):
            s["model_pessimistic_full_conversion"] = [tile_model(k, 128, 1, fp8, H100_PESSIMISTIC_FULL_CONVERSION, settled=False)]
        if is_small(name) and (COMPARISON_HEADS, 1) in cases:
            s["model_h20_pessimistic_wide_rate"] = [tile_model(k, COMPARISON_HEADS, 1, fp8, H20_PESSIMISTIC_WIDE_RATE, settled=False)]
        if calls and not is_small(name):
            for key, model_key, hw in (("calls", "model", Hardware()), ("calls_pessimistic", "model_pessimistic", H100_PESSIMISTIC)):
                s[key] = [c for c in (call_model(s[model_key][0], fp8, b, n, h, hw) for b, n, h in CALL_CASES) if c]
    return s


def small_rows_comparison(kernels: Dict[str, dict]) -> List[dict]:
    """Per key source (paged or, sparse, gathered), cache and query type (non-causal), 16 heads x
    1 token on each modelled GPU: the key tile of the small-row instance that takes 16 rows beside
    the padded instance's, and the tokens per second of the new path relative to the padded one
    (one m-block each, so the ratio of the per-tile times; a sparse token's top-k keys are
    COMPARISON_TOPK // 64 such tiles on either path)."""
    out = []
    for key in sorted({_instance_key(n) for n in kernels}):
        if key[3]:
            continue
        padded = next((s for n, s in kernels.items() if _instance_key(n) == key and not is_small(n) and "model" in s), None)
        small = next((s for n, s in kernels.items() if _instance_key(n) == key and is_small(n)
                      and tile_rows(n) >= COMPARISON_HEADS and "model" in s
                      and all(tile_rows(n) <= tile_rows(o) for o in kernels if _instance_key(o) == key and is_small(o)
                              and tile_rows(o) >= COMPARISON_HEADS)), None)
        if padded is None or small is None:
            continue
        row = {"sparse": key[0], "cache": "fp8" if key[1] else "16-bit", "dtype": "bf16" if key[2] else "fp16",
               "heads": COMPARISON_HEADS, "tokens": 1, "small_rows": tile_rows(small["name"])}
        if key[0]:
            row["topk"] = COMPARISON_TOPK
        for hw_key, hw in MACHINES + (("model_h20_pessimistic_wide_rate", H20_PESSIMISTIC_WIDE_RATE),):
            if hw_key not in small:
                continue
            label = hw.name
            # The padded tile has no MMA of N < 64: the wide-rate H20 prices it as the pessimistic H20.
            padded_key = hw_key if hw_key in padded else "model_h20_pessimistic"
            p = next(m for m in padded[padded_key] if (m["heads"], m["tokens"]) == (COMPARISON_HEADS, 1))
            q = next(m for m in small[hw_key] if (m["heads"], m["tokens"]) == (COMPARISON_HEADS, 1))
            row[label] = {"padded_us_per_tile": round(p["us_per_tile"], 3), "padded_bound": p["bound"],
                          "small_us_per_tile": round(q["us_per_tile"], 3), "small_bound": q["bound"],
                          "tokens_per_s_ratio": round(p["us_per_tile"] / q["us_per_tile"], 2)}
        out.append(row)
    return out


def _case(kernels: Dict[str, dict], key: str, sparse: bool, fp8: bool, bf16: bool, heads: int, tokens: int,
          small: bool = False) -> Optional[dict]:
    """The model of one case of the non-causal instance of this kind on machine `key` (a small-row
    instance: the one the launcher picks for the case's rows)."""
    for name, s in kernels.items():
        if _instance_key(name) != (sparse, fp8, bf16, False) or is_small(name) != small or key not in s:
            continue
        if small and tile_rows(name) != small_rows_instance(heads * tokens):
            continue
        return next((m for m in s[key] if (m["heads"], m["tokens"]) == (heads, tokens)), None)
    return None


def _call(kernels: Dict[str, dict], key: str, fp8: bool, bf16: bool) -> Optional[dict]:
    for name, s in kernels.items():
        if _instance_key(name) == (False, fp8, bf16, False) and not is_small(name) and s.get(key):
            return s[key][0]
    return None


# The other ends of the stated ranges, priced on the pessimistic machine beside the target they
# bear on: (index of the target, what changes, the machine keys that change).
TARGET_RANGE_ENDS = (
    (2, "conversions at full rate", {"fp8": "model_pessimistic_full_conversion"}),
    (7, "N < 64 at 90%", {"h20": H20_PESSIMISTIC_WIDE_RATE.name}),
)


def _target_figures(kernels: Dict[str, dict], comparison: List[dict], machine: Dict[str, str]) -> List[Optional[float]]:
    """The figure of each target on one machine: `machine` names the report keys of its per-tile
    models ("tile", and "fp8" for the FP8 instances' 128 x 1 tile), its calls and its H20 label in
    the small-row comparison; None where an instance is missing."""
    both = (True, False)

    def worst(values, op):
        values = [v for v in values if v is not None]
        return None if not values else min(values) if op == ">=" else max(values)

    def tile(sparse, fp8, bf16, heads, tokens, small=False):
        return _case(kernels, machine["fp8" if fp8 and heads == 128 and tokens == 1 else "tile"], sparse, fp8, bf16,
                     heads, tokens, small) or {}

    def ratio(a, b):
        return a / b if a and b else None

    def us(m):
        return m.get("us_per_tile")

    def wg0(m):
        return m.get("own_path", {}).get("wg0")

    def tbps(m):
        return m["gbps"] / 1000 if "gbps" in m else None

    return [
        worst([tbps(tile(False, False, b, 128, 1)) for b in both], ">="),
        worst([tile(False, False, b, 128, 2).get("tflops") for b in both], ">="),
        worst([ratio(us(tile(False, False, b, 128, 1)), us(tile(False, True, b, 128, 1))) for b in both], ">="),
        worst([ratio(us(tile(False, False, b, 16, 1, True)), us(tile(False, True, b, 16, 1, True))) for b in both], ">="),
        worst([ratio(us(tile(True, f, b, 128, 1)), us(tile(False, f, b, 128, 1))) for b in both for f in both], "<="),
        worst([ratio(wg0(tile(True, f, b, 128, 1)), wg0(tile(False, f, b, 128, 1))) for b in both for f in both], "<="),
        worst([(_call(kernels, machine["calls"], False, b) or {}).get("total_us") for b in both], "<="),
        worst([r[machine["h20"]]["tokens_per_s_ratio"] for r in comparison if machine["h20"] in r], ">="),
    ]


def targets(kernels: Dict[str, dict], comparison: List[dict]) -> List[dict]:
    """Each target's figure on today's machine and on the pessimistic one (model), whether it holds
    there, and the pessimistic figure at the other ends of the stated ranges."""
    today = _target_figures(kernels, comparison, {"tile": "model", "fp8": "model", "calls": "calls", "h20": H20.name})
    machine = {"tile": "model_pessimistic", "fp8": "model_pessimistic", "calls": "calls_pessimistic",
               "h20": H20_PESSIMISTIC.name}
    pessimistic = _target_figures(kernels, comparison, machine)
    rows = [(t, a, b) for t, a, b in zip(TARGETS, today, pessimistic)]
    for i, (index, change, keys) in enumerate(TARGET_RANGE_ENDS):
        what, unit, op, goal = TARGETS[index]
        other_end = _target_figures(kernels, comparison, {**machine, **keys})[index]
        rows.insert(index + 1 + i, ((f"{what}, {change}", unit, op, goal), None, other_end))
    out = []
    for (what, unit, op, goal), a, b in rows:
        holds = None if b is None else (b >= goal if op == ">=" else b <= goal)
        out.append({"target": what, "unit": unit, "op": op, "goal": goal,
                    "today": None if a is None else round(a, 3), "pessimistic": None if b is None else round(b, 3),
                    "holds_pessimistic": holds})
    return out
