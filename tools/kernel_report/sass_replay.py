"""Replay of SASS control codes: the issue times of a few warps running a loop body, from the stall
counts and scoreboard barriers ptxas wrote, with stated latencies for the variable-latency units.

A Hopper SM has four schedulers; each issues at most one instruction per clock. Every warp's
instruction carries (in the high word of its 128-bit encoding) the clocks to wait before the warp
issues its next instruction (bits 41-44), a yield hint (45), the scoreboard its result releases
(46-48, 7 = none), the scoreboard released once its source registers are read (49-51) and the
scoreboards it waits for (52-57). Fixed-latency dependencies are covered by the stall counts;
the replay adds, for variable-latency instructions, the release times of `Latencies`.

Shared resources: each scheduler's MUFU unit takes `mufu_lanes_per_clk` lanes per clock (a warp
instruction occupies it 32 / lanes clocks), and so does its conversion unit (F2FP and the other
conversions) when `conversion_lanes_per_clk` is set; the SM's tensor pipe runs the warpgroup MMAs
one at a time in issue order, each for the time its shape takes at its rate (the dense rate times
`mma_rate`, or the rate of its N below 64) or its shared-memory operand reads, whichever is longer,
and a group's results are ready `mma_fill_clk` after its last MMA leaves the pipe; the SM's copy
channel carries the cp.async groups in flight one after the other, each from its first issue +
latency at the channel's rate (a second group's bytes do not flow beside the first's at full
rate). With `smem_shared_with_copies` the landing bytes take their share of the shared-memory
bandwidth clock by clock, and an MMA reads its operands at what is left while a group lands.
Named barriers complete when their participants have arrived. mbarriers (sass_async.py) complete
their phases when their arrivals are in and their expected bytes have landed: a TMA load (UTMALDG)
goes through the copy channel as a group of its own (first bytes `copy_latency` after its issue,
its box's bytes at the channel's rate) and completes its bytes on its barrier; a noinc arrival
(ARRIVES.LDGSTSBAR) arrives once the warp's earlier cp.async have landed; a try-wait holds its warp
until the phase it waits for has completed, plus `Latencies.mbarrier_retry` when the phase was not
complete at its first try. One replayed warp stands for its warpgroup: the four warps of a
warpgroup run the same code on the four schedulers, so one warp of each warpgroup shares one
scheduler.

The model is arithmetic over the listing and the stated figures: nothing here runs on a GPU.

Self-contained on purpose: imports nothing else from the package but its siblings sass_machine
(the control fields, latencies and machine figures) and sass_async.
"""

from __future__ import annotations

import math
import re
from dataclasses import dataclass, field
from functools import cached_property
from typing import Dict, List, Optional, Sequence, Tuple


from . import sass_async
from . import sass_machine as _machine

Unpriced = sass_async.Unpriced
# The machine's figures and the control fields, under this module's names for its callers.
NO_BARRIER, Control, decode_control, encode_control = (_machine.NO_BARRIER, _machine.Control, _machine.decode_control,
                                                       _machine.encode_control)
Latencies, Machine, HGMMA_SHAPE, CONVERSION_OPS = _machine.Latencies, _machine.Machine, _machine.HGMMA_SHAPE, _machine.CONVERSION_OPS
mma_work, mma_clk, read_end = _machine.mma_work, _machine.mma_clk, _machine.read_end


@dataclass
class Step:
    """One instruction as the replay issues it."""

    text: str
    opcode: str
    operands: List[str]
    ctl: Control
    where: str = "?"  # source file:line
    index: int = -1  # instruction index in its kernel

    @cached_property
    def op(self) -> str:
        return self.opcode.split(".")[0]


def parse_steps(listing: str) -> List[Step]:
    """Steps from a hand-made listing: one instruction per line, `TEXT ; stall=N wb=B rb=B wait=B,B
    yield where=F:L` (every field optional)."""
    out = []
    for i, line in enumerate(l for l in listing.splitlines() if l.strip()):
        text, _, fields = line.partition(";")
        kv = dict(re.findall(r"(\w+)=(\S+)", fields))
        waits = [int(b) for b in kv.get("wait", "").split(",") if b]
        ctl = Control(int(kv.get("stall", 1)), " yield" in fields, int(kv.get("wb", NO_BARRIER)),
                      int(kv.get("rb", NO_BARRIER)), sum(1 << b for b in waits))
        body = text.strip()
        if body.startswith("@"):
            body = body.split(None, 1)[1]
        opcode, _, rest = body.partition(" ")
        ops = [o.strip() for o in rest.split(",")] if rest.strip() else []
        out.append(Step(text.strip(), opcode, ops, ctl, kv.get("where", f"line {i + 1}"), i))
    return out


# ----------------------------------------------------------------------------------- replay

@dataclass
class Event:
    """One issue (or one MMA on the tensor pipe) and what set its time."""

    warp: int  # -1: the tensor pipe
    step: Optional[Step]
    iteration: int
    time: float
    cause: str = "start"  # start, order, scoreboard, barrier, mma, mufu, conversion, scheduler, pipe, issue, copy
    after: Optional["Event"] = None  # the event whose time (plus a latency) set this one's
    end: float = 0.0  # MMAs: when the pipe finishes it
    label: str = ""
    issued: float = 0.0  # MMAs: when the warp issued it
    work: Tuple[float, float] = (0.0, 0.0)  # MMAs: (clocks at its rate, shared-memory bytes)


@dataclass
class WarpState:
    steps: List[Step]
    scheduler: int
    pc: int = 0
    iteration: int = 0
    next_issue: float = 0.0
    last: Optional[Event] = None
    done: bool = False
    # scoreboard -> pending (release time, producing event)
    sb: Dict[int, List[Tuple[float, Event]]] = field(default_factory=dict)
    groups: List[List[Event]] = field(default_factory=list)  # MMA groups in flight
    open_group: List[Event] = field(default_factory=list)
    copy_first: Optional[Event] = None  # the first cp.async of the open copy group
    copies: int = 0
    waiting_barrier: Optional[Tuple[int, int]] = None  # (barrier id, generation)
    waiting_mbarrier: Optional[Tuple[int, int]] = None  # (mbarrier address, phase)
    last_landing: Optional[Event] = None  # the latest landing of this warp's copy groups
    iteration_starts: List[Event] = field(default_factory=list)
    blocked_on_barrier: float = 0.0  # clocks spent waiting at barriers, per iteration below
    barrier_wait: List[float] = field(default_factory=list)


def _barrier_operands(s: Step) -> Tuple[int, Optional[int]]:
    ops = [o for o in s.operands if o]
    bid = int(ops[0], 0) if ops and re.match(r"^(0x[0-9a-f]+|\d+)$", ops[0]) else 0
    count = int(ops[1], 0) if len(ops) > 1 and re.match(r"^(0x[0-9a-f]+|\d+)$", ops[1]) else None
    return bid, count


@dataclass
class Replay:
    events: List[Event]
    mmas: List[Event]
    warps: List[WarpState]
    iterations: int

    def starts(self, w: int) -> List[float]:
        return [e.time for e in self.warps[w].iteration_starts]

    def period(self, w: int = 0, last: int = 4) -> float:
        """Clocks per iteration in the steady state: the mean of the last `last` iterations (an even
        count by default: a steady state may alternate between two iteration lengths, as with two
        key tiles in flight, and an odd window would weigh one of them twice)."""
        s = self.starts(w)
        last = min(last, len(s) - 1)
        return (s[-1] - s[-1 - last]) / last if last > 0 else float("nan")


def replay(warps: Sequence[Sequence[Step]], iterations: int = 1, schedulers: Optional[Sequence[int]] = None,
           lat: Latencies = Latencies(), machine: Machine = Machine(), max_events: int = 2_000_000,
           registers: Sequence["sass_async.Registers"] = (), resolved=None) -> Replay:
    """Issues each warp's steps `iterations` times (a loop body: the pc wraps), all warps starting
    at clock 0. `schedulers[w]` is the scheduler of warp w (default: all on scheduler 0).
    `registers[w]`: the register values warp w enters the loop with, for its mbarrier operands;
    `resolved`: those operands (sass_async.resolve), when the caller has them already."""
    schedulers = list(schedulers) if schedulers is not None else [0] * len(warps)
    ws = [WarpState(list(s), schedulers[i]) for i, s in enumerate(warps)]
    if resolved is None and any(sass_async.has_async(s) for s in warps):
        resolved = sass_async.resolve(warps, registers, iterations)
    needed, box_bytes = sass_async.plan(resolved) if resolved else ({}, {})
    mbarriers = sass_async.Mbarriers(needed, lat.barrier)
    events: List[Event] = []
    mmas: List[Event] = []
    sched_busy: Dict[int, Tuple[float, Optional[Event]]] = {}  # scheduler -> (next free clock, last issue)
    mufu_free: Dict[int, Tuple[float, Optional[Event]]] = {}
    conversion_free: Dict[int, Tuple[float, Optional[Event]]] = {}
    landings: List[Tuple[float, float, float]] = []  # copy groups landing: (begin, end, bytes/clk)
    pipe_free: Tuple[float, Optional[Event]] = (0.0, None)
    copy_free: Tuple[float, Optional[Event]] = (0.0, None)  # the SM's copy channel: last landing
    # barrier id -> generations: list of {"arrivals": [(time, event, warp)], "needed": n, "done": time}
    barriers: Dict[int, List[dict]] = {}
    gen_of: Dict[Tuple[int, int], int] = {}  # (warp, barrier id) -> generation index of its next arrival

    def barrier_gen(bid: int, warp: int, needed: int) -> Tuple[int, dict]:
        # A warp's k-th arrival at a barrier id joins the id's k-th generation.
        gens = barriers.setdefault(bid, [])
        g = gen_of.get((warp, bid), 0)
        while len(gens) <= g:
            gens.append({"arrivals": [], "needed": needed, "done": None, "last": None})
        gen_of[(warp, bid)] = g + 1
        return g, gens[g]

    def mma_end(mm: Event) -> float:
        compute, nbytes = mm.work
        if not machine.smem_shared_with_copies:
            return mm.time + max(compute, nbytes / machine.smem_bytes_per_clk)
        return max(mm.time + compute, read_end(mm.time, nbytes, machine.smem_bytes_per_clk, landings))

    def reschedule(now: float) -> Tuple[float, Optional[Event]]:
        """The MMAs that have not finished by `now` again, in pipe order, with the landings known
        now (what issued so far saw none of them finish); the pipe's new free time."""
        first = len(mmas)
        while first > 0 and mmas[first - 1].end > now:
            first -= 1
        for j in range(first, len(mmas)):
            mm = mmas[j]
            if j > 0 and mm.time > now:
                mm.time = max(mm.issued, mmas[j - 1].end)
            mm.end = mma_end(mm)
        return (mmas[-1].end, mmas[-1]) if mmas else (0.0, None)

    def land(first: Event, nbytes: float, s: Step, iteration: int, t: float) -> Event:
        """The landing of a copy group (or TMA load) first issued at `first`: its bytes flow from
        first issue + latency, or once the channel has carried the groups before it, whichever is
        later, at the channel's rate; what waits for the group waits for this event."""
        nonlocal copy_free, pipe_free
        ready = first.time + machine.copy_latency
        start, after = (ready, first) if ready >= copy_free[0] else copy_free
        released = Event(-1, s, iteration, max(t + 1, start + nbytes / machine.copy_bytes_per_clk), "copy", after,
                         label="landing")
        copy_free = (released.time, released)
        if machine.smem_shared_with_copies:
            landings.append((start, released.time, machine.copy_bytes_per_clk))
            # The MMAs still in the pipe read their operands beside these bytes.
            pipe_free = reschedule(t)
        return released

    def close_copy_group(w: WarpState, s: Step, t: float) -> Optional[Event]:
        """The landing of the warp's open cp.async group (None without one)."""
        if w.copy_first is None:
            return None
        nbytes = machine.copy_group_bytes or w.copies * (machine.copy_bytes or 16 * machine.threads_per_replayed_warp)
        released = land(w.copy_first, nbytes, s, w.iteration, t)
        w.copy_first, w.copies = None, 0
        if w.last_landing is None or released.time >= w.last_landing.time:
            w.last_landing = released
        return released

    def earliest(w: WarpState) -> Tuple[float, str, Optional[Event]]:
        """Earliest clock the warp can issue its next step, with the cause; inf when it waits for
        a barrier that is not complete."""
        s = w.steps[w.pc]
        t, cause, after = w.next_issue, "order", w.last
        if w.waiting_barrier is not None:
            bid, g = w.waiting_barrier
            gen = barriers[bid][g]
            if gen["done"] is None:
                return math.inf, "barrier", None
            if gen["done"] > t:
                t, cause, after = gen["done"], "barrier", gen["last"]
        if w.waiting_mbarrier is not None:
            phase = mbarriers.done(*w.waiting_mbarrier)
            if phase is None:
                return math.inf, "mbarrier", None
            if phase.done + lat.mbarrier_retry > t:
                t, cause, after = phase.done + lat.mbarrier_retry, "mbarrier", phase.last
        for b in s.ctl.waits:
            for rel, ev in w.sb.get(b, []):
                if rel > t:
                    t, cause, after = rel, "scoreboard", ev
        if s.opcode.startswith("DEPBAR"):
            m = re.match(r"SB(\d)", s.operands[0]) if s.operands else None
            keep = int(s.operands[1], 0) if len(s.operands) > 1 else 0
            if m:
                pend = sorted(w.sb.get(int(m.group(1)), []), key=lambda p: p[0])
                for rel, ev in pend[:max(0, len(pend) - keep)]:
                    if rel > t:
                        t, cause, after = rel, "copy" if ev.step and ev.step.op == "LDGDEPBAR" else "scoreboard", ev
        if s.opcode.startswith("WARPGROUP.DEPBAR"):
            keep = int(s.operands[-1], 0) if s.operands and s.operands[-1].startswith("0x") else 0
            for grp in w.groups[:max(0, len(w.groups) - keep)]:
                for mm in grp:
                    if mm.end + machine.mma_fill_clk > t:
                        t, cause, after = mm.end + machine.mma_fill_clk, "mma", mm
        if s.op == "MUFU":
            free, ev = mufu_free.get(w.scheduler, (0.0, None))
            if free > t:
                t, cause, after = free, "mufu", ev
        if machine.conversion_lanes_per_clk and s.op in CONVERSION_OPS:
            free, ev = conversion_free.get(w.scheduler, (0.0, None))
            if free > t:
                t, cause, after = free, "conversion", ev
        free, ev = sched_busy.get(w.scheduler, (0.0, None))
        if free > t:
            t, cause, after = free, "scheduler", ev
        return t, cause, after

    while len(events) < max_events:
        live = [w for w in ws if not w.done]
        if not live:
            break
        cands = [(earliest(w), i) for i, w in enumerate(ws) if not w.done]
        (t, cause, after), wi = min(cands, key=lambda c: (c[0][0], c[1]))
        if math.isinf(t):
            waits = [f"warp {i}: mbarrier 0x{w.waiting_mbarrier[0]:x} phase {w.waiting_mbarrier[1]}"
                     for i, w in enumerate(ws) if not w.done and w.waiting_mbarrier is not None]
            raise RuntimeError("replay deadlock: every warp waits at a barrier that cannot complete" +
                               (f" ({', '.join(waits)})" if waits else ""))
        w = ws[wi]
        s = w.steps[w.pc]
        if w.waiting_barrier is not None or w.waiting_mbarrier is not None:
            w.blocked_on_barrier += max(0.0, t - w.next_issue)
            w.waiting_barrier = w.waiting_mbarrier = None
            # the barrier instruction itself was issued at arrival; this step is the one after it
        ev = Event(wi, s, w.iteration, t, cause, after)
        events.append(ev)
        if w.pc == 0:
            w.iteration_starts.append(ev)
        sched_busy[w.scheduler] = (t + 1, ev)
        w.next_issue = t + max(1, s.ctl.stall)
        w.last = ev
        # Scoreboards: drop released entries of long lists (a released entry changes no wait),
        # add this step's releases.
        for b, pend in w.sb.items():
            if len(pend) > 8:
                w.sb[b] = [p for p in pend if p[0] > t]
        if s.ctl.write_barrier != NO_BARRIER:
            rel = t + lat.write(s.opcode)
            released = ev
            if s.op == "LDGDEPBAR":  # the copy group lands once its bytes have arrived
                landing = close_copy_group(w, s, t)
                rel, released = (landing.time, landing) if landing else (t + 1, ev)
            w.sb.setdefault(s.ctl.write_barrier, []).append((rel, released))
        if s.ctl.read_barrier != NO_BARRIER:
            w.sb.setdefault(s.ctl.read_barrier, []).append((t + lat.read, ev))
        if s.op == "LDGSTS":
            w.copy_first = w.copy_first or ev
            w.copies += 1
        if s.op == "MUFU":
            mufu_free[w.scheduler] = (t + machine.mufu_clk, ev)
        if machine.conversion_lanes_per_clk and s.op in CONVERSION_OPS:
            conversion_free[w.scheduler] = (t + machine.conversion_clk, ev)
        if s.op == "HGMMA":
            start = max(t, pipe_free[0])
            mm = Event(-1, s, w.iteration, start, "pipe" if pipe_free[0] > t else "issue",
                       pipe_free[1] if pipe_free[0] > t else ev, label=f"warp {wi}", issued=t,
                       work=mma_work(s.opcode, s.operands, machine))
            mm.end = mma_end(mm)
            pipe_free = (mm.end, mm)
            mmas.append(mm)
            w.open_group.append(mm)
            if "gsb0" in s.text:
                w.groups.append(w.open_group)
                w.open_group = []
        if s.opcode.startswith("WARPGROUP.DEPBAR"):
            keep = int(s.operands[-1], 0) if s.operands and s.operands[-1].startswith("0x") else 0
            w.groups = w.groups[max(0, len(w.groups) - keep):]
        op = resolved[wi][w.iteration].get(w.pc) if resolved else None
        if op is not None and op.kind == "arrive":
            mbarriers.arrive(op.barrier, t, ev, op.value)
        elif op is not None and op.kind == "noinc":
            # one arrival once every copy this warp issued before has landed
            landing = close_copy_group(w, s, t) or w.last_landing
            mbarriers.arrive(op.barrier, max(t, landing.time) if landing else t, landing or ev)
        elif op is not None and op.kind == "tma":
            landing = land(ev, box_bytes[op.barrier], s, w.iteration, t)
            mbarriers.complete_tx(op.barrier, box_bytes[op.barrier], landing.time, landing)
        elif op is not None and op.kind == "wait" and (mbarriers.completed_by(op.barrier, t) & 1) == op.value:
            # the phase of this parity is not complete yet: the warp holds here until it is
            w.waiting_mbarrier = (op.barrier, mbarriers.completed_by(op.barrier, t))
        if s.op == "BAR":
            bid, count = _barrier_operands(s)
            needed = len(ws) if count is None else max(1, count // machine.threads_per_replayed_warp)
            g, gen = barrier_gen(bid, wi, needed)
            gen["arrivals"].append((t, ev, wi))
            if len(gen["arrivals"]) >= gen["needed"]:
                last_t, last_ev, _ = max(gen["arrivals"], key=lambda a: a[0])
                gen["done"], gen["last"] = last_t + lat.barrier, last_ev
            if ".SYNC" in s.opcode or ".RED" in s.opcode:
                w.waiting_barrier = (bid, g)
        w.pc += 1
        if w.pc == len(w.steps):
            w.pc = 0
            w.barrier_wait.append(w.blocked_on_barrier)
            w.blocked_on_barrier = 0.0
            w.iteration += 1
            if w.iteration >= iterations:
                w.done = True
    return Replay(events, mmas, ws, iterations)


# ----------------------------------------------------------------------------------- critical path

@dataclass
class Stretch:
    """A run of the critical path on one warp (or on the tensor pipe)."""

    who: str
    first: str  # source location of its first and last instruction
    last: str
    clk: float
    instructions: int
    causes: Dict[str, float]  # clocks by what set the times (order, scoreboard, mufu, ...)
    lines: Dict[str, float]  # clocks by source line


def critical_path(rep: Replay, w: int, iteration: int, names: Sequence[str]) -> List[Stretch]:
    """The chain of events that set the start of iteration `iteration + 1` of warp w, walked back
    to the start of `iteration`, as stretches in time order."""
    end = rep.warps[w].iteration_starts[iteration + 1]
    begin = rep.warps[w].iteration_starts[iteration].time
    chain: List[Tuple[Event, float]] = []
    ev = end
    while ev is not None and ev.after is not None and ev.time > begin:
        chain.append((ev, ev.time - max(ev.after.time, begin)))
        ev = ev.after
    chain.reverse()
    out: List[Stretch] = []
    for e, dt in chain:
        if e.cause in ("mma", "pipe"):
            mma = e.after if e.cause == "mma" else e
            who = "tensor pipe"
            where = f"{mma.step.opcode.split('.')[1]} MMA ({mma.step.where})" if mma and mma.step else "MMA"
        elif e.cause == "copy":
            # TMA loads and bulk copies both go through the TMA unit
            who = "TMA (memory)" if e.step and e.step.op in ("UTMALDG", "UBLKCP") else "cp.async (memory)"
            where = e.step.where if e.step else "?"
        else:
            who = names[e.warp] if e.warp >= 0 else "tensor pipe"
            where = e.step.where if e.step else "?"
        if out and out[-1].who == who:
            st = out[-1]
        else:
            st = Stretch(who, where, where, 0.0, 0, {}, {})
            out.append(st)
        st.last = where
        st.clk += dt
        st.instructions += 1 if e.warp >= 0 else 0
        st.causes[e.cause] = st.causes.get(e.cause, 0.0) + dt
        st.lines[where] = st.lines.get(where, 0.0) + dt
    return out


def own_path(rep: Replay, w: int, last: int = 4) -> float:
    """Clocks per steady iteration that warp w spends not waiting at a barrier for another warp:
    the mean over the last `last` whole iterations (an even count, as for Replay.period)."""
    starts = rep.starts(w)
    waits = rep.warps[w].barrier_wait  # waits[i]: inside iteration i
    n = min(last, len(starts) - 1)
    if n <= 0:
        return float("nan")
    spans = [starts[i + 1] - starts[i] - waits[i] for i in range(len(starts) - 1 - n, len(starts) - 1)]
    return sum(spans) / n
