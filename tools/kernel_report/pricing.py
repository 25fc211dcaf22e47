"""Per-tile pricing: a steady key tile of each warpgroup replayed from its control codes
(sass_replay) beside the bandwidth bounds, and the findings of a replay (critical path, pipe
gaps, the dequantisation's cost)."""

from __future__ import annotations

import math
import re
from typing import Dict, List, Optional, Sequence

from . import sass_replay as replay_sass
from .loop_stats import entry_registers, key_tile_loops
from .loops import Loop, branch_target
from .machines import (
    ELEM, HEAD_DIM, HEAD_DIM_V, Hardware, REPLAY_ITERATIONS, SKIPPED_BLOCKS, SKIPPED_BLOCKS_SETTLED, TILE_N,
    cache_bytes_per_token, tile_rows)
from .sass import Kernel, _where, markers


_CONTROL_OPS = ("BRA", "BSSY", "BSYNC", "NOP", "WARPSYNC")


def _mostly_skipped(k: Kernel, span: range, skip: set) -> bool:
    """Whether more than half of the instructions of `span` besides control flow belong to a
    marked block named in `skip`."""
    marked = other = 0
    for j in span:
        if k.instrs[j].op in _CONTROL_OPS:
            continue
        if markers(k.instrs[j]) & skip:
            marked += 1
        else:
            other += 1
    return marked > other


def loop_steps(k: Kernel, lp: Loop, skip: Sequence[str] = SKIPPED_BLOCKS) -> List["replay_sass.Step"]:
    """The loop body as one path: forward branches fall through (the block runs), except one
    whose skipped range is mostly (more than half of its instructions besides control flow) a
    marked block named in `skip`, so that a branch around a larger block that merely holds one (a
    tile's copies with the zero fill of its rows without a key) falls through; an unconditional
    forward branch jumps. Instructions without control codes get stall 1 and no scoreboards."""
    skip = set(skip)
    end = lp.end
    skipped = set()
    for i in range(lp.start, end):
        ins = k.instrs[i]
        if ins.op != "BRA":
            continue
        tgt = branch_target(k, ins)
        if tgt is None or not (i < tgt <= end):
            continue
        conditional = bool(ins.pred) and ins.pred not in ("@PT",)
        if not conditional or _mostly_skipped(k, range(i + 1, tgt), skip):
            skipped.update(range(i + 1, tgt))
    out = []
    for i in range(lp.start, end + 1):
        if i in skipped:
            continue
        ins = k.instrs[i]
        ctl = replay_sass.decode_control(ins.high) if ins.high is not None else replay_sass.Control(1, False, 7, 7, 0)
        out.append(replay_sass.Step(ins.text, ins.opcode, ins.operands, ctl, _where(ins), i))
    return out


ROLES = ("wg0", "wg1", "producer")  # the replayed warps, in this order


def loop_steps_of(k: Kernel, skip: Sequence[str]) -> Dict[str, list]:
    """The warpgroups' loop steps (loop_steps), made once per kernel and skipped-block set."""
    key = tuple(skip)
    if key not in k.steps:
        loops = key_tile_loops(k)
        k.steps[key] = {w: loop_steps(k, loops[w], skip) for w in ROLES if w in loops}
    return k.steps[key]


def async_operands(k: Kernel, skip: Sequence[str], steps: Dict[str, list]):
    """The mbarrier operands of the loops' async instructions (sass_async.resolve) over a replay,
    made once per kernel and skipped-block set; None without such instructions."""
    key = ("async",) + tuple(skip)
    if key not in k.steps:
        warps = [steps[w] for w in ROLES if w in steps]
        loops = key_tile_loops(k)
        k.steps[key] = replay_sass.sass_async.resolve(
            warps, [entry_registers(k, loops[w]) for w in ROLES if w in steps],
            REPLAY_ITERATIONS) if any(replay_sass.sass_async.has_async(s) for s in warps) else None
    return k.steps[key]


_SMEM_WIDTH = {"128": 16, "64": 8, "U16": 2, "S16": 2, "U8": 1, "S8": 1}


def _smem_bytes(steps: Sequence["replay_sass.Step"], machine: "replay_sass.Machine") -> float:
    """Shared-memory bytes per tile of one warpgroup's steps: MMA operand reads, LDS/STS."""
    total = 0.0
    for s in steps:
        if s.op == "HGMMA":
            g = replay_sass.HGMMA_SHAPE.match(s.opcode)
            mm, nn, kk = (int(x) for x in g.groups())
            total += nn * kk * ELEM + (mm * kk * ELEM if len(s.operands) > 1 and s.operands[1].startswith("gdesc") else 0)
        elif s.op in ("LDS", "STS") and not s.text.startswith("@!PT"):
            mods = s.opcode.split(".")[1:]
            total += next((_SMEM_WIDTH[m] for m in mods if m in _SMEM_WIDTH), 4) * machine.threads_per_replayed_warp
    return total


WG_NAMES = ("warpgroup 0", "warpgroup 1", "producer warpgroup")


def _stretches(rep, w: int, iteration: int) -> List[dict]:
    """A warp's steady iteration cut at its barriers, MMA fences and waits: per stretch the
    clocks from the previous cut, the instructions, and the source lines that took the most."""
    evs = [e for e in rep.events if e.warp == w and e.iteration == iteration]
    nxt = rep.warps[w].iteration_starts[iteration + 1].time
    out, cur, t0 = [], [], evs[0].time
    for j, e in enumerate(evs):
        cur.append(e)
        op = e.step.opcode
        if op.startswith(("BAR", "WARPGROUP.ARRIVE", "WARPGROUP.DEPBAR", "DEPBAR")) or j == len(evs) - 1:
            t1 = evs[j + 1].time if j + 1 < len(evs) else nxt
            lines: Dict[str, float] = {}
            for a, b in zip(cur, cur[1:] + [None]):
                dt = (b.time if b is not None else t1) - a.time
                lines[a.step.where] = lines.get(a.step.where, 0.0) + dt
            top = sorted(lines.items(), key=lambda kv: -kv[1])[:3]
            out.append({"to": f"{e.step.text.split(' ', 1)[0] if not e.step.text.startswith('@') else e.step.text.split()[1]}"
                              f" ({e.step.where})", "start": t0 - evs[0].time, "clk": t1 - t0,
                        "instructions": len(cur), "lines": [(k, round(v)) for k, v in top]})
            cur, t0 = [], t1
    return out


def replay_kernel(k: Kernel, heads: int, tokens: int, fp8: bool, hw: Hardware = Hardware(),
                  lat: "replay_sass.Latencies" = None, skip: Sequence[str] = SKIPPED_BLOCKS,
                  steps: Optional[Dict[str, list]] = None):
    """The replay of both warpgroups' key-tile loops for one head/token case."""
    lat = lat or hw.latencies()
    steps = steps or loop_steps_of(k, skip)
    warps = [steps[w] for w in ROLES if w in steps]
    resolved = async_operands(k, skip, steps)
    m_blocks = math.ceil(heads * tokens / tile_rows(k.name))
    tile_bytes = TILE_N * cache_bytes_per_token(fp8)
    rate = min(hw.l2_bytes_per_clk_sm, hw.hbm_bytes_per_clk_sm * m_blocks)
    # A tile's bytes spread over its cp.async instructions (a tile may be copied in several
    # groups), less what its TMA loads bring (their boxes' bytes, from the SASS).
    copies = sum(1 for w in warps for s in w if s.op == "LDGSTS")
    tma_bytes = 0.0
    if resolved:
        box = replay_sass.sass_async.plan(resolved)[1]
        tma_bytes = sum(box[op.barrier] for per_warp in resolved for op in per_warp[-1].values() if op.kind == "tma")
    machine = hw.machine(copy_bytes_per_clk=rate, copy_bytes=(tile_bytes - tma_bytes) / copies if copies else None)
    rep = replay_sass.replay(warps, REPLAY_ITERATIONS, [0] * len(warps), lat, machine, resolved=resolved)
    return rep, steps, machine


def tile_model(k: Kernel, heads: int, tokens: int, fp8: bool, hw: Hardware = Hardware(), detail: bool = False,
               settled: bool = True) -> dict:
    """Modelled time of one steady key tile on one SM: the replay of both warpgroups (joined at
    their barriers, the tensor pipe and the copies shared) beside the bandwidth bounds; with
    `settled`, also the replay of a tile whose row maxima are settled (rescale skipped)."""
    rep, steps, machine = replay_kernel(k, heads, tokens, fp8, hw)
    rows = heads * tokens
    m_blocks = math.ceil(rows / tile_rows(k.name))
    tile_bytes = TILE_N * cache_bytes_per_token(fp8)
    period = rep.period(0)
    it = REPLAY_ITERATIONS - 2
    roles = [w for w in ROLES if w in steps]
    smem = sum(_smem_bytes(steps[w], machine) for w in roles) + tile_bytes
    bounds = {
        "replay": period,
        "hbm": tile_bytes / (hw.hbm_bytes_per_clk_sm * m_blocks),
        "l2": tile_bytes / hw.l2_bytes_per_clk_sm,
        "smem": smem / hw.smem_bytes_per_clk,
    }
    tensor = sum(replay_sass.mma_clk(s.opcode, s.operands, machine) for w in ("wg0", "wg1") for s in steps[w] if s.op == "HGMMA")
    bound = max(bounds, key=bounds.get)
    clk = bounds[bound]
    path = replay_sass.critical_path(rep, 0, it, WG_NAMES)
    share: Dict[str, float] = {}
    for st in path:
        share[st.who] = share.get(st.who, 0.0) + st.clk
    useful_flop = 2 * rows * TILE_N * (HEAD_DIM + HEAD_DIM_V)

    def rates(c: float) -> dict:
        sec = c / (hw.clock_ghz * 1e9)
        tiles_per_s = hw.sms / (sec * m_blocks)
        return {"us_per_tile": sec * 1e6, "gbps": tile_bytes * tiles_per_s / 1e9, "tflops": useful_flop * tiles_per_s / 1e12}

    out = {
        "hardware": hw.name, "heads": heads, "tokens": tokens, "rows": rows, "m_blocks": m_blocks,
        "clk": {kk: round(v, 1) for kk, v in bounds.items()}, "bound": bound, "clk_per_tile": clk, **rates(clk),
        "replay_clk": round(period, 1),
        "tensor_clk": round(tensor, 1), "tensor_busy": tensor / clk,
        "t_copy": round(machine.copy_latency + tile_bytes / machine.copy_bytes_per_clk, 1),
        "own_path": {w: round(replay_sass.own_path(rep, i), 1) for i, w in enumerate(roles)},
        "instructions": {w: len(steps[w]) for w in roles},
        "critical_path_share": {kk: round(v, 1) for kk, v in share.items()},
    }
    if settled:
        rep_settled, steps_settled, _ = replay_kernel(k, heads, tokens, fp8, hw, skip=SKIPPED_BLOCKS_SETTLED)
        out["replay_clk_settled"] = round(rep_settled.period(0), 1)
        out["instructions_settled"] = {w: len(steps_settled[w]) for w in roles}
    if detail:
        out["critical_path"] = [{"who": st.who, "from": st.first, "to": st.last, "clk": round(st.clk, 1),
                                 "instructions": st.instructions, "causes": {c: round(v) for c, v in st.causes.items()},
                                 "lines": sorted(((l, round(v)) for l, v in st.lines.items()), key=lambda kv: -kv[1])[:4]}
                                for st in path]
        out["stretches"] = {w: _stretches(rep, i, it) for i, w in enumerate(roles)}
        out["pipe_gaps"] = _pipe_gaps(rep, it)
        out["findings"] = findings(k, steps, rep, it, fp8)
    return out


def _pipe_gaps(rep, it: int) -> List[dict]:
    """Idle stretches of the tensor pipe during one steady iteration, with the MMAs around them."""
    begin = rep.warps[0].iteration_starts[it].time
    end = rep.warps[0].iteration_starts[it + 1].time
    mm = sorted((m for m in rep.mmas if m.end > begin and m.time < end), key=lambda m: m.time)
    gaps = []
    for a, b in zip(mm, mm[1:]):
        if b.time - a.end > 0.5:
            gaps.append({"after": f"{a.step.opcode.split('.')[1]} {a.label} ({a.step.where})",
                         "before": f"{b.step.opcode.split('.')[1]} {b.label} ({b.step.where})",
                         "clk": round(b.time - a.end, 1)})
    return gaps


def findings(k: Kernel, steps: Dict[str, list], rep, it: int, fp8: bool) -> dict:
    """The review's points, checked on this instance's listing and replay."""
    wg0 = steps["wg0"]
    evs = {(e.warp, e.step.index): e for e in rep.events if e.iteration == it and e.warp >= 0}
    # 1. exp2: a predicated FMUL right after a MUFU.EX2 that waits on the MUFU's scoreboard.
    pairs, waited = 0, 0.0
    for j, s in enumerate(wg0):
        if not s.opcode.startswith("MUFU.EX2") or s.ctl.write_barrier == 7:
            continue
        for t in wg0[j + 1:j + 4]:
            if t.op == "FMUL" and t.text.startswith("@") and s.ctl.write_barrier in t.ctl.waits:
                pairs += 1
                ea, eb = evs.get((0, s.index)), evs.get((0, t.index))
                if ea and eb:
                    waited += eb.time - ea.time
                break
    mufu = sum(1 for s in wg0 if s.op == "MUFU")
    ex2 = sorted(evs[(0, s.index)].time for s in wg0 if s.opcode.startswith("MUFU.EX2") and (0, s.index) in evs)
    gaps = sorted(b - a for a, b in zip(ex2, ex2[1:]))
    # 2. the exp2 range checks (FSETP against -126): the predicates they write and their stalls.
    fsetp = [s for s in wg0 if s.op == "FSETP"]
    checks = [s for s in fsetp if "-126" in s.operands]
    preds: Dict[str, int] = {}
    for s in checks:
        preds[s.operands[0]] = preds.get(s.operands[0], 0) + 1
    long_stall = [s for s in checks if s.ctl.stall >= 13]
    # 3. the longest chain of FMNMX, each on the previous one's result.
    depth: Dict[int, int] = {}
    writer: Dict[str, int] = {}
    longest = 0
    for j, s in enumerate(wg0):
        if s.op == "FMNMX" and s.operands:
            d = 1 + max((depth.get(writer.get(o.split(".")[0].lstrip("-|"), -1), 0) for o in s.operands[1:3]), default=0)
            depth[j] = d
            longest = max(longest, d)
        if s.operands and re.match(r"^R\d+$", s.operands[0]):
            writer[s.operands[0]] = j
    # 4. the tensor pipe between the two P V halves: the first two P V MMAs of each warpgroup in
    # this tile take the first 32 keys, the last two the others.
    pv = {w: [m for m in rep.mmas if m.label == f"warp {w}" and m.iteration == it
              and not m.step.operands[1].startswith("gdesc")] for w in (0, 1)}
    bubble = None
    if all(len(v) == 4 for v in pv.values()):
        first_end = max(m.end for v in pv.values() for m in v[:2])
        bubble = max(0.0, min(m.time for v in pv.values() for m in v[2:]) - first_end)
    # 5. FP8: what warpgroup 1 issues after its last P V group and before the loop's end.
    wg1 = steps["wg1"]
    arrives = [j for j, s in enumerate(wg1) if s.opcode == "WARPGROUP.ARRIVE"]
    after = wg1[arrives[-1]:] if arrives else []
    after_clk = 0.0
    if after:
        ea = evs.get((1, after[0].index))
        end = rep.warps[1].iteration_starts[it + 1].time
        after_clk = end - ea.time if ea else 0.0
    # The dequantisation's own instructions where the kernel marks them (`// report: dequant`),
    # wherever they run in the loop; else what follows the last P V issue.
    dequant = [s for s in wg1 if k is not None and "dequant" in markers(k.instrs[s.index])]
    per_value = len(dequant or after) * 128 / (TILE_N * HEAD_DIM_V)
    return {
        "exp2_fmul_waits_on_mufu": {"pairs": pairs, "mufu": mufu, "replay_clk_mufu_to_fmul": round(waited, 1),
                                    "median_clk_between_ex2": gaps[len(gaps) // 2] if gaps else None},
        "fsetp": {"count": len(fsetp), "range_checks": len(checks), "stall_13_or_more": len(long_stall),
                  "predicates_written": preds, "stall_clk": sum(s.ctl.stall for s in checks)},
        "fmnmx_longest_chain": longest,
        "pv_halves_bubble_clk": round(bubble, 1) if bubble is not None else None,
        "wg1_after_second_pv": {"instructions": len(after), "lds": sum(1 for s in after if s.op == "LDS"),
                                "sts": sum(1 for s in after if s.op == "STS"), "replay_clk": round(after_clk, 1),
                                "smem_clk": round(_smem_bytes([s for s in after if s.op != "HGMMA"], replay_sass.Machine()) / 128, 1),
                                "instructions_per_latent_value": round(per_value, 2) if fp8 else None,
                                "dequant_instructions": len(dequant)},
    }
