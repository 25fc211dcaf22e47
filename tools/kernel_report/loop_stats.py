"""Per-loop figures of an attention kernel: instruction counts per key tile of each warpgroup's
loop, which loop is whose, the mbarrier initialisations, the setmaxnreg budgets and the kernel's
summary."""

from __future__ import annotations

import os
from dataclasses import dataclass
from typing import Dict, List, Optional, Tuple

from . import sass_replay as replay_sass
from .loops import Loop, branch_target, check_chains, find_chains, find_loops, hgmma, registers
from .machines import is_small
from .sass import Kernel, _source_line, _where, markers


# ----------------------------------------------------------------------------------- statistics

MUFU_OPS = ("MUFU",)
BARRIER_WAITS = ("BAR.SYNC", "BAR.ARV", "BAR.RED")


@dataclass
class LoopStats:
    role: str
    start_addr: int
    end_addr: int
    branch_source: Optional[Tuple[str, int]]
    instructions: int
    hgmma: Dict[str, int]
    ldgsts: int
    mufu: int
    barriers: Dict[str, int]
    in_chains: int  # instructions issued between an ARRIVE and its covering DEPBAR
    chains: int
    chain_sizes: List[int]  # MMAs per chain in address order (one MMA per chain: ptxas serialised them)
    by_line: List[Tuple[str, int]]  # (file:line, instructions), most first
    lines_of: Dict[str, Dict[str, int]]  # category (HGMMA, LDGSTS, MUFU, BAR) -> file:line -> count
    source_text: Dict[str, str]  # file:line -> the source line, where the file is readable
    # The loop's P barriers (warpgroup 0 arrives when each half of P is published, warpgroup 1
    # waits for it) and its two P V groups split it: instructions outside MMA chains up to and
    # including the first P barrier; from there to the first P V group's ARRIVE; from the first
    # to the second P barrier (all instructions, those issued while the first P V runs among
    # them); from the second barrier to the second P V group's ARRIVE.
    before_pv_barrier: int = 0
    to_first_pv: int = 0
    between_p_barriers: int = 0
    to_second_pv: int = 0
    rescale: int = 0  # instructions of the output rescale (a block skipped when its factors are 1)
    mask: int = 0  # instructions of the key masking before the first P barrier (a block only the
    #                last tiles of a sequence run)
    # From the second P V group's ARRIVE to the end of the loop: what the warpgroup still issues
    # before the next tile can start (the wait and the jump; with the FP8 cache, warpgroup 1's
    # dequantisation of the next tile, issued while the products run).
    after_second_pv: int = 0
    tma: int = 0  # TMA loads and bulk copies (UTMALDG, UBLKCP)

    def to_json(self) -> dict:
        d = dict(self.__dict__)
        d["branch_source"] = f"{os.path.basename(self.branch_source[0])}:{self.branch_source[1]}" if self.branch_source else None
        return d


P_BARRIERS = (7, 9)  # NamedBarrier::kPFirstHalfReady, kPSecondHalfReady (kernels/utils.h)


def loop_stats(k: Kernel, lp: Loop, role: str) -> LoopStats:
    body = lp.body(k)
    hg: Dict[str, int] = {}
    bars: Dict[str, int] = {}
    lines: Dict[str, int] = {}
    cats: Dict[str, Dict[str, int]] = {}
    text: Dict[str, str] = {}
    for ins in body:
        src = ins.source()
        key = f"{os.path.basename(src[0])}:{src[1]}" if src else "?"
        lines[key] = lines.get(key, 0) + 1
        if src and key not in text:
            text[key] = _source_line(*src)
        if ins.op in ("HGMMA", "LDGSTS", "MUFU", "BAR"):
            per = cats.setdefault(ins.op, {})
            per[key] = per.get(key, 0) + 1
        if ins.op == "HGMMA":
            h = hgmma(ins)
            key = f"{h.m}x{h.n}x{h.k} {h.kind} {h.types}{' tnspB' if h.transpose_b else ''}"
            hg[key] = hg.get(key, 0) + 1
        if ins.op == "BAR":
            kind = ".".join(ins.opcode.split(".")[:2])
            key = f"{kind} {ins.operands[0] if ins.operands else ''}".strip()
            bars[key] = bars.get(key, 0) + 1
        elif ins.op in ("SYNCS", "ARRIVES"):  # mbarriers: by kind (their addresses are registers)
            key = ".".join(ins.opcode.split(".")[:2])
            bars[key] = bars.get(key, 0) + 1
    chains = [c for c in find_chains(k, lp.start, lp.end) if c.depbar is not None]
    in_chains = sum(c.depbar - c.arrive + 1 for c in chains)
    inside = set()
    for c in chains:
        inside.update(range(c.arrive, c.depbar + 1))
    stats = LoopStats(role, body[0].addr, body[-1].addr, k.instrs[lp.end].source(), len(body), hg,
                     sum(1 for i in body if i.op == "LDGSTS"), sum(1 for i in body if i.op in MUFU_OPS), bars,
                     in_chains, len(chains), [len(c.mmas) for c in chains], sorted(lines.items(), key=lambda kv: (-kv[1], kv[0])), cats,
                     {k: v for k, v in text.items() if v}, tma=sum(1 for i in body if i.op in ("UTMALDG", "UBLKCP")))
    pv = [c for c in chains if hgmma(k.instrs[c.mmas[0]]).kind == "RS"]
    p_bars = [i for i in range(lp.start, lp.end + 1)
              if k.instrs[i].op == "BAR" and k.instrs[i].operands and int(k.instrs[i].operands[0], 0) in P_BARRIERS]
    if len(pv) == 2 and len(p_bars) == 2 and p_bars[0] < pv[0].arrive < p_bars[1] < pv[1].arrive:
        outside = [i for i in range(lp.start, lp.end + 1) if i not in inside]
        stats.before_pv_barrier = sum(1 for i in outside if i <= p_bars[0])
        stats.to_first_pv = pv[0].arrive - p_bars[0]
        stats.between_p_barriers = p_bars[1] - p_bars[0]
        stats.to_second_pv = pv[1].arrive - p_bars[1]
        stats.after_second_pv = lp.end - pv[1].arrive + 1
        stats.rescale = sum(1 for i in range(p_bars[0], pv[0].arrive) if "rescale" in markers(k.instrs[i]))
        stats.mask = sum(1 for i in outside if i <= p_bars[0] and "mask" in markers(k.instrs[i]))
    return stats


LOOP_ROLES = {"wg0": "warpgroup 0: S = Q K^T, softmax, P V (left half)",
              "wg1": "warpgroup 1: cp.async of the next tile, P V (right half)",
              "producer": "producer warpgroup: copies of the next tiles"}
SMALL_LOOP_ROLES = {"wg0": "warpgroup 0: S^T = K Q^T, column softmax, P^T, O^T (value columns 0-255)",
                    "wg1": "warpgroup 1: cp.async of the next tile, O^T (value columns 256-511)",
                    "producer": "producer warpgroup: copies of the next tiles"}


COPY_OPS = ("LDGSTS", "UTMALDG")


def key_tile_loops(k: Kernel) -> Dict[str, Loop]:
    """The key-tile loops: the inner loop with the score MMA (SS) and no copies is warpgroup 0's;
    the inner loop with copies and MMAs is warpgroup 1's (register-A MMAs in the padded kernel, SS
    ones in the small-row kernel). In a kernel with mbarriers, warpgroup 1's loop may hold no
    copies, and a loop with copies and no MMAs is a producer warpgroup's."""
    out = {}
    mbarriers = any(i.op == "SYNCS" for i in k.instrs)
    for lp in find_loops(k):
        if not lp.inner:
            continue
        body = lp.body(k)
        kinds = {hgmma(i).kind for i in body if i.op == "HGMMA"}
        copies = any(i.op in COPY_OPS for i in body)
        if "SS" in kinds and not copies and "wg0" not in out:
            out["wg0"] = lp
        elif kinds and (copies or mbarriers) and "wg1" not in out:
            out["wg1"] = lp
        elif copies and not kinds and mbarriers and "producer" not in out:
            out["producer"] = lp
    return out


def entry_registers(k: Kernel, lp: Loop) -> "replay_sass.sass_async.Registers":
    """The register values a warp enters the loop with (registers_at its first instruction)."""
    return registers_at(k, lp.start)


def registers_at(k: Kernel, index: int) -> "replay_sass.sass_async.Registers":
    """The register values before instruction `index`: the instructions of the shortest path of
    branches from the kernel's entry to it, evaluated in order."""
    parent: Dict[int, int] = {0: -1}
    frontier = [0]
    while frontier and index not in parent:
        nxt = []
        for i in frontier:
            ins = k.instrs[i]
            unconditional = not ins.pred or ins.pred == "@PT"
            succ = [] if ins.op == "EXIT" and unconditional else [] if ins.op == "BRA" and unconditional else [i + 1]
            if ins.op == "BRA":
                succ.append(branch_target(k, ins))
            for j in succ:
                if j is not None and j < len(k.instrs) and j not in parent:
                    parent[j] = i
                    nxt.append(j)
        frontier = nxt
    path, i = [], parent.get(index, -1)
    while i >= 0:
        path.append(k.instrs[i])
        i = parent[i]
    regs = replay_sass.sass_async.Registers()
    for ins in reversed(path):
        regs.step(ins.opcode, ins.operands, ins.pred)
    return regs


def mbarrier_inits(k: Kernel) -> Dict[str, Optional[int]]:
    """The arrival count each mbarrier is initialised with (SYNCS.EXCH.64), by address (None, or
    the init's source line for the address, where the SASS does not give them: they are shown,
    not priced)."""
    out = {}
    for i, ins in enumerate(k.instrs):
        if ins.opcode == "SYNCS.EXCH.64":
            regs = registers_at(k, i)
            bar, value = regs.address(ins.operands[1]), regs.value(ins.operands[2])
            out[f"{bar:#x}" if bar is not None else f"? ({_where(ins)})"] = \
                replay_sass.sass_async.init_count(value) if value is not None else None
    return out


def register_budgets(k: Kernel) -> Dict[str, dict]:
    """Each warpgroup's register budget: the last setmaxnreg before its key-tile loop (with no
    EXIT between), else the launch's registers; and the highest register its code from there to
    the loop's end names, which must fit."""
    out = {}
    for role, lp in key_tile_loops(k).items():
        at = None
        for i in range(lp.start - 1, -1, -1):
            ins = k.instrs[i]
            if ins.op == "EXIT" and not ins.pred:
                break
            if ins.op == "USETMAXREG":
                at = i
                break
        budget = int(k.instrs[at].operands[-1], 0) if at is not None else k.resources.get("REG")
        named = max((r for ins in k.instrs[at or 0:lp.end + 1] for r in registers(ins)), default=-1) + 1
        out[role] = {"budget": budget, "from": "setmaxnreg" if at is not None else "launch",
                     "registers": named, "fits": budget is None or named <= budget}
    return out


def main_loops(k: Kernel) -> Dict[str, LoopStats]:
    """Statistics of the key-tile loops of each warpgroup."""
    roles = SMALL_LOOP_ROLES if is_small(k.name) else LOOP_ROLES
    return {w: loop_stats(k, lp, roles[w]) for w, lp in key_tile_loops(k).items()}


def kernel_summary(k: Kernel) -> dict:
    r = k.resources
    return {
        "name": k.name,
        "demangled": k.demangled,
        "registers": r.get("REG"),
        "stack": r.get("STACK"),
        "local": r.get("LOCAL"),
        "static_shared": r.get("SHARED"),
        "barriers": k.num_barriers,
        "instructions": len(k.instrs),
        "spill_instructions": sum(1 for i in k.instrs if i.op in ("LDL", "STL")),
        "hgmma": sum(1 for i in k.instrs if i.op == "HGMMA"),
        "loops": {name: s.to_json() for name, s in main_loops(k).items()},
        "register_budgets": register_budgets(k) if any(i.op == "USETMAXREG" for i in k.instrs) else {},
        "mbarrier_inits": mbarrier_inits(k),
        "chain_violations": [str(v) for v in check_chains(k)],
    }
