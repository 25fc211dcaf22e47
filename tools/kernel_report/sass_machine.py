"""The SM as the SASS replay (sass_replay.py) sees it: the control fields of an instruction's
encoding, the stated latencies of the variable-latency units, the machine's rates, and the time an
HGMMA takes on the tensor pipe.

Self-contained on purpose: imports nothing else from the package.
"""

from __future__ import annotations

import re
from dataclasses import dataclass
from functools import cached_property
from typing import List, Optional, Sequence, Tuple

NO_BARRIER = 7


@dataclass(frozen=True)
class Control:
    stall: int
    yield_: bool
    write_barrier: int  # 7 = none
    read_barrier: int  # 7 = none
    wait_mask: int  # bit b: wait for scoreboard b

    @cached_property
    def waits(self) -> List[int]:
        return [b for b in range(6) if self.wait_mask >> b & 1]


def decode_control(high: int) -> Control:
    """The control fields of an instruction from the high 64-bit word of its encoding."""
    return Control((high >> 41) & 0xF, bool((high >> 45) & 1), (high >> 46) & 7, (high >> 49) & 7,
                   (high >> 52) & 0x3F)


def encode_control(stall: int = 1, yield_: bool = False, write_barrier: int = NO_BARRIER,
                   read_barrier: int = NO_BARRIER, wait_mask: int = 0) -> int:
    """The high word holding these control fields (the rest zero): for hand-made listings."""
    return (stall & 0xF) << 41 | int(yield_) << 45 | (write_barrier & 7) << 46 | (read_barrier & 7) << 49 | \
        (wait_mask & 0x3F) << 52


@dataclass(frozen=True)
class Latencies:
    """Clocks from issue to the release of a variable-latency instruction's write scoreboard
    (its result) and read scoreboard (its sources read). None is measured here: MUFU, SHFL and LDS
    are the floors a review of this kernel's SASS stated (MUFU 14-24 clk to the result, SHFL 24,
    LDS 30), the rest are assumptions."""

    mufu: int = 18
    shfl: int = 24
    lds: int = 30  # shared-memory load (LDS, LDSM)
    const: int = 20  # LDC from the constant cache (hit)
    s2r: int = 20  # S2R / S2UR special registers
    global_load: int = 600  # LDG from L2/HBM under load
    conversion: int = 18  # I2F / F2I / F2F and other conversions through the MUFU-side unit
    fence: int = 30  # MEMBAR / FENCE
    read: int = 8  # read scoreboard of any instruction: its register sources read
    other: int = 24  # any other instruction that sets a write scoreboard
    barrier: int = 20  # a named barrier's or an mbarrier phase's completion after its last arrival (assumed)
    # A try-wait that found its phase incomplete: from the phase's completion to the wait's return
    # (the branch to the retry loop, the re-issued try-wait and the branch back; assumed).
    mbarrier_retry: int = 32

    def write(self, op: str) -> int:
        base = op.split(".")[0]
        if base == "MUFU":
            return self.mufu
        if base == "SHFL":
            return self.shfl
        if base in ("LDS", "LDSM"):
            return self.lds
        if base in ("LDC", "ULDC"):
            return self.const
        if base in ("S2R", "S2UR", "CS2R"):
            return self.s2r
        if base in ("LDG", "LD", "ATOMG", "RED"):
            return self.global_load
        if base in ("I2F", "F2I", "F2F", "I2FP", "F2FP", "FRND"):
            return self.conversion
        if base in ("MEMBAR", "FENCE"):
            return self.fence
        return self.other

    def describe(self) -> str:
        return (f"variable latencies to the result (clk, stated, not measured): MUFU {self.mufu}, SHFL {self.shfl}, "
                f"LDS {self.lds}, LDC {self.const}, S2R/S2UR {self.s2r}, LDG {self.global_load}, conversions "
                f"{self.conversion}, MEMBAR/FENCE {self.fence}, other {self.other}; sources read (read scoreboard) "
                f"after {self.read}; a named barrier or an mbarrier phase completes {self.barrier} clk after its last arrival "
                f"(or landing); a try-wait that found its phase incomplete returns {self.mbarrier_retry} clk after "
                "the completion (its retry loop, assumed)")


@dataclass(frozen=True)
class Machine:
    """The SM as the replay sees it."""

    flop_per_clk: int = 4096  # dense bf16/f16 MMA per SM (989 TFLOPS at 132 SMs x 1.83 GHz)
    smem_bytes_per_clk: int = 128  # shared memory per SM
    mufu_lanes_per_clk: int = 4  # per scheduler (16 per SM)
    threads_per_replayed_warp: int = 128  # one replayed warp stands for a warpgroup
    copy_latency: int = 600  # cp.async group: first issue to the first bytes (assumed, loaded memory)
    # cp.async bytes per clock landing in this SM's shared memory: one channel for all groups in
    # flight, so a group's bytes follow those of the groups issued before it
    copy_bytes_per_clk: float = 35.0
    copy_group_bytes: Optional[int] = None  # bytes of a copy group (default: copies x copy_bytes)
    copy_bytes: Optional[float] = None  # bytes of one replayed cp.async (default: 16 per thread)
    mma_rate: float = 1.0  # fraction of the dense rate an MMA of N >= 64 runs at
    # (N, fraction of the dense rate) for the shapes below N = 64: an MMA takes the rate of the
    # smallest listed N at or above its own (none listed: mma_rate)
    small_n_mma_rate: Tuple[Tuple[int, float], ...] = ()
    mma_fill_clk: float = 0.0  # the pipe finishing a group's last MMA to the group's results
    smem_shared_with_copies: bool = False  # landing copies take their bytes out of smem bandwidth
    conversion_lanes_per_clk: Optional[int] = None  # per scheduler; None: at the issue rate

    @property
    def mufu_clk(self) -> int:
        return 32 // self.mufu_lanes_per_clk

    @property
    def conversion_clk(self) -> float:
        return 32 / self.conversion_lanes_per_clk if self.conversion_lanes_per_clk else 0.0

    def rate_of(self, n: int) -> float:
        """Fraction of the dense rate an MMA of this N runs at."""
        if n >= 64:
            return self.mma_rate
        listed = sorted(r for r in self.small_n_mma_rate if r[0] >= n)
        return listed[0][1] if listed else self.mma_rate


HGMMA_SHAPE = re.compile(r"^HGMMA\.(\d+)x(\d+)x(\d+)\.")
# Conversions through the conversion unit (FP8 and 16-bit packs and unpacks, int/float converts).
CONVERSION_OPS = ("F2FP", "F2F", "I2F", "F2I", "I2FP", "F2IP", "FRND")


def mma_work(opcode: str, operands: Sequence[str], m: Machine) -> Tuple[float, float]:
    """(clocks of one HGMMA's shape at its rate, bytes it reads from shared memory: A and B for
    SS, B for RS); (0, 0) for anything else."""
    g = HGMMA_SHAPE.match(opcode)
    if not g:
        return 0.0, 0.0
    mm, nn, kk = (int(x) for x in g.groups())
    elem = 1 if any(t in opcode for t in ("E4M3", "E5M2", ".S8", ".U8")) else 2
    smem = nn * kk * elem + (mm * kk * elem if len(operands) > 1 and operands[1].startswith("gdesc") else 0)
    return 2.0 * mm * nn * kk / (m.flop_per_clk * m.rate_of(nn)), float(smem)


def mma_clk(opcode: str, operands: Sequence[str], m: Machine) -> float:
    """Tensor-pipe time of one HGMMA: its shape at its rate, or its shared-memory operand reads
    at the full shared-memory rate, whichever is longer."""
    compute, smem = mma_work(opcode, operands, m)
    return max(compute, smem / m.smem_bytes_per_clk)


def read_end(start: float, nbytes: float, bandwidth: float, landings: Sequence[Tuple[float, float, float]]) -> float:
    """When `nbytes` read from shared memory from `start` are done, at `bandwidth` bytes per
    clock less the rate of the copy landing in flight at each clock ((begin, end, rate) each,
    one after the other)."""
    t, left = start, nbytes
    for a, b, r in landings:
        if b <= t:
            continue
        if a > t:
            if (a - t) * bandwidth >= left:
                return t + left / bandwidth
            left -= (a - t) * bandwidth
            t = a
        free = bandwidth - r
        if (b - t) * free >= left:
            return t + left / free
        left -= (b - t) * free
        t = b
    return t + left / bandwidth
