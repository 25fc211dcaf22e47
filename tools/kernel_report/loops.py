"""The structure of a kernel's SASS: the registers an instruction names, its warpgroup MMAs, the
loops (backward branches) and the MMA chains, with the check that nothing touches a chain's
registers while it runs."""

from __future__ import annotations

import os
import re
from dataclasses import dataclass
from typing import List, Optional, Tuple

from .sass import Instr, Kernel, _BRANCH_TARGET, _REG


# ----------------------------------------------------------------------------------- registers


def _width(opcode: str) -> int:
    mods = opcode.split(".")[1:]
    if "128" in mods:
        return 4
    if "64" in mods or "WIDE" in mods or opcode.startswith(("DADD", "DMUL", "DFMA", "DSETP", "DMNMX")):
        return 2
    return 1


def registers(ins: Instr) -> set:
    """General registers an instruction names (read or written), widened conservatively by the
    access width of the opcode (.64/.128/.WIDE) or of the operand (R4.64)."""
    if ins.op == "HGMMA":
        h = hgmma(ins)
        return set(h.acc) | set(h.a) | set(h.c)
    regs = set()
    w = _width(ins.opcode)
    for opnd in ins.operands:
        for m in _REG.finditer(opnd):
            base = int(m.group(1))
            n = {".64": 2, ".128": 4}.get(m.group(2) or "", 1)
            if "[" not in opnd:  # data operand: the opcode's width applies
                n = max(n, w)
            regs.update(range(base, base + n))
    return regs


@dataclass
class Hgmma:
    m: int
    n: int
    k: int
    types: str  # e.g. F32.BF16
    kind: str  # SS (A and B from shared memory) or RS (A from registers)
    acc: range  # accumulator registers D
    a: range  # A registers (empty for SS)
    c: range  # C input registers (empty when RZ: D = A B)
    transpose_b: bool
    last: bool  # gsb0: the instruction closes its group

    @property
    def shape(self) -> str:
        return f"{self.m}x{self.n}x{self.k} {self.kind}"


def _reg_range(opnd: str, count: int) -> range:
    m = re.match(r"^R(\d+)", opnd)
    return range(int(m.group(1)), int(m.group(1)) + count) if m else range(0)


def hgmma(ins: Instr) -> Hgmma:
    mods = ins.opcode.split(".")
    m, n, k = (int(x) for x in mods[1].split("x"))
    types = ".".join(mods[2:])
    acc_regs = m * n // 128 if mods[2] == "F32" else m * n // 256  # per thread: f32 one, f16 half a register
    ops = ins.operands
    if ops[1].startswith("gdesc"):
        kind, a, b, c = "SS", range(0), ops[1], ops[2]
    else:
        elem_bytes = 1 if any(t in mods for t in ("E4M3", "E5M2", "S8", "U8")) else 2
        kind, a, b, c = "RS", _reg_range(ops[1], m * k * elem_bytes // 4 // 128), ops[2], ops[3]
    return Hgmma(m, n, k, types, kind, _reg_range(ops[0], acc_regs), a, _reg_range(c, acc_regs),
                 "tnspB" in b, "gsb0" in ops[-1])


# ----------------------------------------------------------------------------------- structure


@dataclass
class Loop:
    start: int  # index of the first instruction (branch target)
    end: int  # index of the backward branch
    inner: bool = True

    def body(self, k: Kernel) -> List[Instr]:
        return k.instrs[self.start:self.end + 1]


def branch_target(k: Kernel, ins: Instr) -> Optional[int]:
    """Index of the instruction a BRA goes to (a label, or an address in a listing without labels)."""
    t = _BRANCH_TARGET.search(ins.text)
    if t and t.group(1) in k.labels:
        return k.labels[t.group(1)]
    m = re.search(r"0x([0-9a-f]+)\s*$", ins.text)
    return next((j for j, x in enumerate(k.instrs) if m and x.addr == int(m.group(1), 16)), None)


# What a retry loop holds besides its try-wait or setmaxnreg: the sleep, the predicate, the branch
# and a copy of the barrier's address.
_RETRY_OPS = ("SYNCS", "USETMAXREG", "NANOSLEEP", "BRA", "WARPSYNC", "PLOP3", "NOP", "YIELD", "IMAD", "MOV", "UMOV")


def _retry_loop(k: Kernel, start: int, end: int) -> bool:
    """A backward branch that repeats one operation until it succeeds rather than a loop of work:
    the elect-one loop around a TMA (BRA.U.ANY back), a short loop retrying a try-wait or
    setmaxnreg, the branch back from such an out-of-line retry loop, the listing's closing
    self-branch."""
    body = k.instrs[start:end + 1]
    if k.instrs[end].opcode == "BRA.U.ANY" or start == end:
        return True
    if len(body) <= 8 and any(i.opcode.startswith(("SYNCS.PHASECHK", "USETMAXREG")) for i in body) and \
            all(i.op in _RETRY_OPS for i in body):
        return True
    before = k.instrs[end - 1] if end > 0 else None
    if before is not None and before.op == "BRA" and not k.instrs[end].pred:
        back = branch_target(k, before)
        return back is not None and back < end - 1 and _retry_loop(k, back, end - 1)
    return False


def find_loops(k: Kernel) -> List[Loop]:
    """Backward branches (retry loops left out); `inner` marks loops that contain no other loop."""
    loops = []
    for i, ins in enumerate(k.instrs):
        if ins.op == "BRA":
            t = branch_target(k, ins)
            if t is not None and t <= i and _BRANCH_TARGET.search(ins.text) and not _retry_loop(k, t, i):
                loops.append(Loop(t, i))
    for lp in loops:
        lp.inner = not any(o is not lp and lp.start <= o.start and o.end <= lp.end for o in loops)
    return sorted(loops, key=lambda lp: lp.start)


@dataclass
class Chain:
    arrive: int  # index of the WARPGROUP.ARRIVE
    mmas: List[int]  # indices of its HGMMA instructions
    depbar: Optional[int] = None  # index of the WARPGROUP.DEPBAR that covers it


def find_chains(k: Kernel, start: int = 0, end: Optional[int] = None) -> List[Chain]:
    """Warpgroup MMA chains in address order: an ARRIVE, the HGMMAs up to the one that closes
    the group (gsb0), and the first DEPBAR.LE gsb0, N after which at most N later groups remain."""
    end = len(k.instrs) - 1 if end is None else end
    chains: List[Chain] = []
    open_: Optional[Chain] = None
    last_arrive: Optional[int] = None
    pending: List[Chain] = []
    for i in range(start, end + 1):
        ins = k.instrs[i]
        if ins.opcode == "WARPGROUP.ARRIVE":
            last_arrive = i
        elif ins.op == "HGMMA":
            if open_ is None:
                open_ = Chain(last_arrive if last_arrive is not None else i, [])
                chains.append(open_)
            open_.mmas.append(i)
            if hgmma(ins).last:
                pending.append(open_)
                open_, last_arrive = None, None
        elif ins.opcode.startswith("WARPGROUP.DEPBAR"):
            keep = int(ins.operands[-1], 16) if ins.operands and ins.operands[-1].startswith("0x") else 0
            while len(pending) > keep:
                pending.pop(0).depbar = i
    return chains


@dataclass
class Violation:
    chain_arrive: int
    index: int
    addr: int
    text: str
    regs: List[int]
    source: Optional[Tuple[str, int]]
    reason: str

    def __str__(self) -> str:
        src = f"{os.path.basename(self.source[0])}:{self.source[1]}" if self.source else "?"
        regs = ",".join(f"R{r}" for r in self.regs)
        return f"/*{self.addr:04x}*/ {self.text}  [{src}] {self.reason} ({regs})"


def check_chains(k: Kernel) -> List[Violation]:
    """Instructions that touch a chain's accumulator or A registers between its ARRIVE and the
    DEPBAR that covers it (other HGMMAs on the same accumulator with the same shape excepted),
    and chains that no DEPBAR covers or whose span holds a branch or branch target (the
    linear reading would not hold there)."""
    out = []
    targets = set(k.labels.values())
    for ch in find_chains(k):
        mm = [hgmma(k.instrs[i]) for i in ch.mmas]
        regs = set()
        for h in mm:
            regs.update(h.acc)
            regs.update(h.a)
            regs.update(h.c)
        if ch.depbar is None:
            ins = k.instrs[ch.mmas[-1]]
            out.append(Violation(ch.arrive, ch.mmas[-1], ins.addr, ins.text, [], ins.source(), "chain never waited for"))
            continue
        own = set(ch.mmas)
        shapes = {(h.m, h.n, h.k, h.acc.start) for h in mm}
        for i in range(ch.arrive + 1, ch.depbar):
            ins = k.instrs[i]
            if i in targets:
                out.append(Violation(ch.arrive, i, ins.addr, ins.text, [], ins.source(), "branch target inside the chain"))
            if i in own:
                continue
            if ins.op in ("BRA", "BRX", "JMP", "JMX", "CALL", "RET", "EXIT"):
                out.append(Violation(ch.arrive, i, ins.addr, ins.text, [], ins.source(), "control flow inside the chain"))
                continue
            if ins.op == "HGMMA":
                h = hgmma(ins)
                if (h.m, h.n, h.k, h.acc.start) in shapes and not (set(h.a) & regs):
                    continue
            hit = sorted(registers(ins) & regs)
            if hit:
                out.append(Violation(ch.arrive, i, ins.addr, ins.text, hit, ins.source(),
                                     "touches the chain's accumulator/A registers before its wait"))
    return out
