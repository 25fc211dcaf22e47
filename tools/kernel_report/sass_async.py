"""mbarriers, TMA loads and cp.async arrivals for the SASS replay (sass_replay.py).

The replay needs, for every mbarrier instruction of a loop body, which barrier it names, the
parity a wait waits for and the bytes an arrive expects. ptxas computes them with ordinary integer
instructions (the shared window's base from SR_CgaCtaId, offsets, `parity << 31`, a flip per
iteration), so `Registers` evaluates that arithmetic: constants and the few integer instructions
such code uses; anything loaded or not understood is unknown, and an mbarrier operand that stays
unknown is an error, never a guess.

The instructions (sm_90a, as ptxas emits them for the mbarrier, TMA and cp.async PTX):
- `SYNCS.EXCH.64 URZ, [bar], URi`: init (before the loop; the 64-bit value encodes the count).
- `SYNCS.ARRIVE.TRANS64 RZ, [bar], Rtx`: an arrival that expects Rtx more bytes (arrive.expect_tx;
  a separate expect_tx is merged into it by ptxas); `.A1T0`: an arrival, no bytes.
- `SYNCS.PHASECHK.TRANS64.TRYWAIT P, [bar], Rp`: try_wait.parity with the parity in bit 31 of Rp;
  its retry loop (`@!P BRA` to an out-of-line TRYWAIT / NANOSLEEP loop) is not in the replayed path.
- `UTMALDG.nD [URd], [URmap], desc[..]`: a TMA load to the shared address URd completing its bytes
  on the barrier at UR(d+1) (`.MULTICAST`: priced as the load of the bytes this CTA's barrier
  expects, all landing in this SM). `UBLKCP.S.G [URd], [URsrc], URn` (cp.async.bulk global ->
  shared, n 16-byte units) is priced the same way.
- `ARRIVES.LDGSTSBAR.64.ARVCNT [bar]`: cp.async.mbarrier.arrive.noinc: an arrival made once every
  cp.async the thread issued before has landed.
- `USETMAXREG.DEALLOC/TRY_ALLOC.CTAPOOL .., n`: setmaxnreg (the warpgroup's budget; the replay
  prices it as any instruction).

Phases: a barrier's arrivals and bytes count towards its open phase; the phase completes once its
arrivals are in and its bytes (expected minus landed) are 0. A wait on parity p returns when the
number of completed phases c has c % 2 != p (a fresh barrier passes a wait on parity 1). One
replayed warp stands for its warpgroup, so it cannot tell an elected thread's arrival from 128
threads': a phase takes, from each warp, the arrivals it makes per phase in the loop (its arrivals
over the replay divided by the waits of the barrier's waiter), not the count of the init.

Self-contained on purpose: imports nothing else from the package.
"""

from __future__ import annotations

import re
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Sequence, Tuple

# Opcode families with asynchronous or synchronising effects: each form the replay prices is
# listed in `async_kind`; any other form of these families is an error.
ASYNC_FAMILIES = ("SYNCS", "UTMA", "UBLKCP", "UBLKRED", "UBLKPF", "ARRIVES", "UCGABAR")


class Unpriced(RuntimeError):
    """An instruction (or operand) the replay cannot price."""


def async_kind(opcode: str) -> Optional[str]:
    """init, arrive, wait, tma, noinc, inval for the mbarrier/TMA forms the replay knows; None for
    an instruction outside the async families; Unpriced for any other form of them."""
    if not opcode.startswith(ASYNC_FAMILIES):
        return None
    if opcode == "SYNCS.EXCH.64":
        return "init"
    if opcode in ("SYNCS.ARRIVE.TRANS64", "SYNCS.ARRIVE.TRANS64.A1T0"):
        return "arrive"
    if opcode in ("SYNCS.PHASECHK.TRANS64.TRYWAIT", "SYNCS.PHASECHK.TRANS64"):
        return "wait"
    if re.match(r"^UTMALDG\.[1-5]D(\.MULTICAST)?$", opcode) or opcode == "UBLKCP.S.G":
        return "tma"
    if opcode == "ARRIVES.LDGSTSBAR.64.ARVCNT":
        return "noinc"
    if opcode == "SYNCS.CCTL.IV":
        return "inval"
    raise Unpriced(f"the replay cannot price {opcode}")


def has_async(steps: Sequence) -> bool:
    return any(s.opcode.startswith(ASYNC_FAMILIES) for s in steps)


# ----------------------------------------------------------------------------------- register values

MASK = 0xFFFFFFFF
_REG = re.compile(r"^(-|~)?(U?R)(\d+|Z)(?:\.(?:64|128|reuse|H0|H1|B\d))*$")
_PRED = re.compile(r"^!?U?P(\d+|T)$")
_IMM = re.compile(r"^(-)?(0x[0-9a-fA-F]+|\d+)$")
# Special registers with a known value: the CTA's rank in its cluster (the shared window of this
# CTA is at its rank << 24 above the window's base).
SPECIAL = {"SR_CgaCtaId": 0, "SRZ": 0}


def _base_reg(opnd: str) -> Optional[Tuple[str, int]]:
    m = _REG.match(opnd)
    if not m or m.group(3) == "Z":
        return None
    return m.group(2), int(m.group(3))


def _width(opcode: str) -> int:
    """Registers an instruction writes from its destination on (an MMA's accumulators, a
    matrix load's fragments, a 64- or 128-bit access)."""
    mods = opcode.split(".")[1:]
    mma = re.match(r"^HGMMA\.(\d+)x(\d+)x\d+\.(F32|F16)", opcode)
    if mma:
        return int(mma.group(1)) * int(mma.group(2)) // (128 if mma.group(3) == "F32" else 256)
    if opcode.startswith(("LDSM", "STSM")) and mods and mods[-1] in ("2", "4"):
        return int(mods[-1])
    if opcode == "CS2R":  # a 64-bit special register (CS2R.32: one register)
        return 2
    return 4 if "128" in mods else 2 if ("64" in mods or "WIDE" in mods) else 1


def _destination(opcode: str, operands: Sequence[str]) -> str:
    """The operand an instruction writes: the first, after the predicate a shuffle or an elect
    writes first (not a register for stores, branches and predicate writes)."""
    return operands[1] if opcode.startswith(("SHFL", "ELECT")) and len(operands) > 1 else operands[0]


def _written(opcode: str, operands: Sequence[str]) -> set:
    reg = _base_reg(_destination(opcode, operands)) if operands else None
    return {f"{reg[0]}{reg[1] + i}" for i in range(_width(opcode))} if reg else set()


_NAMED = re.compile(r"(?<![A-Za-z0-9_])(U?R)(\d+)")


def _address_slice(steps: Sequence) -> set:
    """The pcs of the steps the async instructions' operands depend on, through the loop's
    registers (loop-carried included): only these need evaluating."""
    needed = {f"{k}{n}" for s in steps if async_kind(s.opcode) for o in s.operands for k, n in _NAMED.findall(o)}
    for s in steps:  # a TMA's barrier is in the register after its destination's
        if async_kind(s.opcode) == "tma" and s.operands:
            needed |= {f"UR{int(n) + 1}" for _, n in _NAMED.findall(s.operands[0])}
    keep: set = set()
    grew = True
    while grew:
        grew = False
        for pc, s in enumerate(steps):
            if pc not in keep and _written(s.opcode, s.operands) & needed:
                keep.add(pc)
                needed |= {f"{k}{n}" for o in s.operands for k, n in _NAMED.findall(o)}
                grew = True
    return keep


@dataclass
class Registers:
    """Known 32-bit values of general and uniform registers ("R5", "UR8")."""

    values: Dict[str, int] = field(default_factory=dict)

    def copy(self) -> "Registers":
        return Registers(dict(self.values))

    def value(self, opnd: str) -> Optional[int]:
        opnd = opnd.strip()
        m = _IMM.match(opnd)
        if m:
            v = int(m.group(2), 0)
            return (-v) & MASK if m.group(1) else v & MASK
        if opnd in SPECIAL:
            return SPECIAL[opnd]
        m = _REG.match(opnd)
        if not m:
            return None
        v = 0 if m.group(3) == "Z" else self.values.get(f"{m.group(2)}{m.group(3)}")
        if v is None:
            return None
        return (-v) & MASK if m.group(1) == "-" else (~v) & MASK if m.group(1) == "~" else v

    def address(self, opnd: str) -> Optional[int]:
        """The shared-memory address of `[R9+URZ+0x2080]`, `[UR8]`, `[0x40]`; None if unknown."""
        m = re.match(r"^\[(.*)\]$", opnd.strip())
        if not m:
            return None
        total = 0
        for part in m.group(1).split("+"):
            v = self.value(part)
            if v is None:
                return None
            total += v
        return total & MASK

    def _set(self, dest: str, v: Optional[int], width: int = 1) -> None:
        reg = _base_reg(dest)
        if reg is None:
            return
        kind, n = reg
        for i in range(width):
            name = f"{kind}{n + i}"
            if v is None or i > 0:
                self.values.pop(name, None)
            else:
                self.values[name] = v & MASK

    def step(self, opcode: str, operands: Sequence[str], pred: str = "") -> None:
        """Applies one instruction: a predicated one is taken as executed (the replay's path runs
        its blocks), except under @!PT."""
        if pred in ("@!PT", "@!UPT") or not operands:
            return
        ops = [o for o in operands if not _PRED.match(o.strip())]  # drop predicate outputs / inputs
        base = opcode.split(".")[0]
        dest = _destination(opcode, operands)
        mods = opcode.split(".")[1:]
        v = [self.value(o) for o in ops[1:]]
        out: Optional[int] = None
        if base in ("MOV", "UMOV", "MOV32I", "R2UR") and v:
            out = v[0]
        elif base in ("S2R", "S2UR", "CS2R") and v:
            out = SPECIAL.get(ops[1]) if not mods else None
        elif base == "IMAD" and len(v) >= 3 and not ({"WIDE", "HI", "X"} & set(mods)) and None not in v[:3]:
            out = v[0] * v[1] + v[2]
        elif base in ("IADD3", "UIADD3") and len(v) == 3 and "X" not in mods and None not in v:
            out = v[0] + v[1] + v[2]
        elif base in ("LOP3", "ULOP3") and len(v) >= 4 and None not in v[:4]:
            a, b, c, lut = v[:4]
            out = 0
            for i in range(8):
                if lut >> i & 1:
                    out |= (a if i & 4 else ~a) & (b if i & 2 else ~b) & (c if i & 1 else ~c)
        elif base in ("SHF", "USHF") and len(v) == 3 and None not in v:
            if mods[:2] == ["L", "U32"] and v[2] == 0:
                out = v[0] << (v[1] & 31)
            elif mods[:3] == ["R", "U32", "HI"] and v[0] == 0:
                out = v[2] >> (v[1] & 31)
        elif base in ("LEA", "ULEA") and len(v) == 3 and "HI" not in mods and None not in v:
            out = (v[0] << v[2]) + v[1]
        self._set(dest, out, _width(opcode))


def init_count(low_word: int) -> int:
    """The arrival count of an mbarrier init from the low word of the value SYNCS.EXCH.64 stores:
    ptxas writes (2^20 - count) << 1 there (and << 11 in the high word)."""
    return (1 << 20) - ((low_word >> 1) & 0xFFFFF)


# ----------------------------------------------------------------------------------- the loop's operands


@dataclass(frozen=True)
class AsyncOp:
    kind: str  # arrive, wait, tma, noinc (init and inval: outside the loop, priced as instructions)
    barrier: int  # shared-memory address of the mbarrier
    value: int = 0  # arrive: bytes expected; wait: the parity waited for


def resolve(warps: Sequence[Sequence], registers: Sequence[Registers], iterations: int) -> List[List[Dict[int, AsyncOp]]]:
    """For each warp and iteration, the mbarrier operands of its async instructions by pc, from
    the register values the warp enters the loop with and its own arithmetic iteration by
    iteration. Unpriced when an operand is unknown or a form is not one the replay knows."""
    out = []
    for w, steps in enumerate(warps):
        for s in steps:
            try:
                async_kind(s.opcode)
            except Unpriced as e:
                raise Unpriced(f"{s.text} ({s.where}): {e}") from None
        regs = registers[w].copy() if w < len(registers) else Registers()
        evaluated = _address_slice(steps)
        per_iteration = []
        for _ in range(iterations):
            ops: Dict[int, AsyncOp] = {}
            for pc, s in enumerate(steps):
                kind = async_kind(s.opcode)
                if kind in ("arrive", "wait", "tma", "noinc"):
                    ops[pc] = _operands(kind, s, regs)
                if pc in evaluated:
                    regs.step(s.opcode, s.operands, s.text.split()[0] if s.text.startswith("@") else "")
            per_iteration.append(ops)
        out.append(per_iteration)
    return out


def _operands(kind: str, s, regs: Registers) -> AsyncOp:
    def known(v: Optional[int], what: str) -> int:
        if v is None:
            raise Unpriced(f"{s.text} ({s.where}): {what} is not known from the SASS")
        return v

    if kind == "tma":
        dest = re.match(r"^\[(UR)(\d+)\]$", s.operands[0].strip()) if s.operands else None
        if not dest:
            raise Unpriced(f"{s.text} ({s.where}): the TMA's destination operand is not [URn]")
        return AsyncOp(kind, known(regs.value(f"UR{int(dest.group(2)) + 1}"), "the barrier address"))
    addr = next((o for o in s.operands if o.strip().startswith("[")), None)
    bar = known(regs.address(addr) if addr else None, "the barrier address")
    if kind == "arrive":
        tx = 0 if s.opcode.endswith(".A1T0") else known(regs.value(s.operands[-1]), "the expected bytes")
        return AsyncOp(kind, bar, tx)
    if kind == "wait":
        return AsyncOp(kind, bar, known(regs.value(s.operands[-1]), "the parity") >> 31 & 1)
    return AsyncOp(kind, bar)


# ----------------------------------------------------------------------------------- phases


@dataclass
class Phase:
    arrivals: List[Tuple[float, object]] = field(default_factory=list)  # (time, event)
    expected: int = 0  # bytes the arrivals announced
    landed: float = 0.0  # bytes the TMA loads completed
    last_landing: Tuple[float, object] = (0.0, None)
    done: Optional[float] = None
    last: object = None  # the event that completed it


class Mbarriers:
    """The phases of each barrier of a replay. `needed[b]`: arrivals per phase; `complete` is the
    clocks from a phase's last arrival or landing to its completion."""

    def __init__(self, needed: Dict[int, int], complete: float):
        self.needed = needed
        self.complete = complete
        self.phases: Dict[int, List[Phase]] = {}

    def _open(self, bar: int, full) -> Tuple[int, Phase]:
        phases = self.phases.setdefault(bar, [])
        k = 0
        while k < len(phases) and full(phases[k]):
            k += 1
        if k == len(phases):
            phases.append(Phase())
        return k, phases[k]

    def arrive(self, bar: int, time: float, ev, expect: int = 0) -> None:
        k, ph = self._open(bar, lambda p: len(p.arrivals) >= self.needed.get(bar, 1))
        ph.arrivals.append((time, ev))
        ph.expected += expect
        self._settle(bar, k)

    def complete_tx(self, bar: int, nbytes: int, time: float, ev) -> None:
        k, ph = self._open(bar, lambda p: p.done is not None or (p.expected and p.landed >= p.expected - 0.5))
        ph.landed += nbytes
        if time >= ph.last_landing[0]:
            ph.last_landing = (time, ev)
        self._settle(bar, k)

    def _settle(self, bar: int, k: int) -> None:
        phases = self.phases[bar]
        for j in range(k, len(phases)):
            ph = phases[j]
            if ph.done is not None or len(ph.arrivals) < self.needed.get(bar, 1):
                return
            if ph.landed > ph.expected + 0.5:  # box bytes are the expected bytes shared out: allow rounding
                raise Unpriced(f"mbarrier 0x{bar:x} phase {j}: {ph.landed} bytes landed, {ph.expected} expected "
                               "(a TMA completing on a barrier no arrive expects bytes on?)")
            if ph.landed < ph.expected - 0.5 or (j > 0 and phases[j - 1].done is None):
                return
            t, ev = max(ph.arrivals + [ph.last_landing], key=lambda a: a[0])
            prev = phases[j - 1].done if j > 0 else 0.0
            ph.done, ph.last = max(t + self.complete, prev), ev

    def completed_by(self, bar: int, t: float) -> int:
        """Phases of `bar` complete at clock t (they complete in order)."""
        c = 0
        for ph in self.phases.get(bar, []):
            if ph.done is None or ph.done > t:
                break
            c += 1
        return c

    def done(self, bar: int, k: int) -> Optional[Phase]:
        phases = self.phases.get(bar, [])
        return phases[k] if k < len(phases) and phases[k].done is not None else None


def plan(resolved: List[List[Dict[int, AsyncOp]]]) -> Tuple[Dict[int, int], Dict[int, float]]:
    """(arrivals per phase of each barrier, bytes of each TMA load completing on it) from the
    resolved operands of a whole replay."""
    arrivals: Dict[int, int] = {}
    waits: Dict[Tuple[int, int], int] = {}
    expected: Dict[int, int] = {}
    loads: Dict[int, int] = {}
    for w, per_iteration in enumerate(resolved):
        for ops in per_iteration:
            for op in ops.values():
                if op.kind in ("arrive", "noinc"):
                    arrivals[op.barrier] = arrivals.get(op.barrier, 0) + 1
                    expected[op.barrier] = expected.get(op.barrier, 0) + op.value
                elif op.kind == "wait":
                    waits[(w, op.barrier)] = waits.get((w, op.barrier), 0) + 1
                elif op.kind == "tma":
                    loads[op.barrier] = loads.get(op.barrier, 0) + 1
    iterations = len(resolved[0]) if resolved else 1
    needed = {}
    for bar, n in arrivals.items():
        phases = max((c for (w, b), c in waits.items() if b == bar), default=iterations)
        if n % phases:
            raise Unpriced(f"mbarrier 0x{bar:x}: {n} arrivals over {phases} waits: not a whole number per phase")
        needed[bar] = n // phases
    box = {}
    for bar, n in loads.items():
        if not expected.get(bar):
            raise Unpriced(f"UTMALDG completing on mbarrier 0x{bar:x}, on which no arrive expects bytes")
        box[bar] = expected[bar] / n
    for (w, bar) in waits:
        if bar not in needed:
            raise Unpriced(f"a wait on mbarrier 0x{bar:x}, on which nothing in the loops arrives")
    return needed, box
