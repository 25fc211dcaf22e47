"""The model's machines and instances: tile geometry, the instance kinds read from the mangled
names, the H100 SXM and H20 figures with their pessimistic variants, and the cases each instance
is modelled at."""

from __future__ import annotations

import dataclasses
import re
from dataclasses import dataclass
from typing import List, Optional, Tuple

from . import sass_replay as replay_sass
from .sass import _config


# ----------------------------------------------------------------------------------- model

TILE_M = _config.QUERY_ROWS_PER_TILE
TILE_N = _config.PAGE_BLOCK_SIZE
HEAD_DIM = _config.HEAD_SIZE
HEAD_DIM_V = _config.HEAD_SIZE_V
ELEM = 2  # bytes of a 16-bit query / cache element
FP8_BYTES_PER_TOKEN = _config.FP8_BYTES_PER_TOKEN
FP8_MARKER = "Vesk_fwd_kernel_traits_mla_fp8"  # instances over the FP8 key cache
# Instances of the small-row path (keys as M, N = 16 or 32 query rows per tile).
SMALL_ROWS = re.compile(r"Vesk_fwd_kernel_traits_mla_small(?:ILi(\d+)E|<(\d+))")


def is_fp8(name: str) -> bool:
    """Whether an attention instance reads the FP8 key cache (mangled or demangled name)."""
    return FP8_MARKER in name


def tile_rows(name: str) -> int:
    """Query rows of an instance's tile: N of a small-row instance, else the padded 64."""
    m = SMALL_ROWS.search(name)
    return int(m.group(1) or m.group(2)) if m else TILE_M


def is_small(name: str) -> bool:
    """Whether an attention instance is one of the small-row path (mangled or demangled name)."""
    return SMALL_ROWS.search(name) is not None


SPARSE_MARKER = "Vesk_fwd_kernel_traits_mla_sparse"  # sparse attention: keys gathered slot by slot


def is_sparse(name: str) -> bool:
    """Whether an attention instance gathers its key tiles slot by slot (sparse attention); its
    "sequences" are (sequence, token) pairs, so a call of 128 x 4096 keys is 128 query tokens with
    4096 slots each, and a key tile is 64 gathered rows."""
    return SPARSE_MARKER in name


def required_markers(name: str) -> Tuple[str, ...]:
    """The `// report:` markers the model of this instance reads: the output rescale (skipped by the
    settled replay) everywhere, the key masking (skipped by the steady tile) where a branch runs it
    (all but the sparse small-row instances, which mask through their zero fill), the zero fill of
    rows without a key in sparse instances and the dequantisation in FP8 instances (its
    instruction count)."""
    need = ["rescale"]
    if not (is_sparse(name) and is_small(name)):
        need.append("mask")
    if is_sparse(name):
        need.append("no-key")
    if is_fp8(name):
        need.append("dequant")
    return tuple(need)


def cache_bytes_per_token(fp8: bool) -> int:
    return FP8_BYTES_PER_TOKEN if fp8 else HEAD_DIM * ELEM


@dataclass(frozen=True)
class Hardware:
    """A Hopper GPU as the model sees it (default: an H100 SXM). Bandwidths are published
    measurements, not datasheet peaks (or derated like them, see H20); the MMA rate is the
    published dense rate spread over the SMs and the clock."""

    name: str = "H100 SXM"
    sms: int = 132
    clock_ghz: float = 1.83  # 989 TFLOPS dense = 132 SMs x 4096 FLOP/clk x 1.83 GHz
    flop_per_clk_sm: int = 4096  # dense bf16/f16 MMA with f32 accumulation
    hbm_tbps: float = 3.0  # STREAM-class copies measured on H100 SXM reach 2.9-3.2 TB/s
    l2_bytes_per_clk_sm: float = 35.0  # L2 to one SM, measured (about 35 B/clk)
    smem_bytes_per_clk: int = 128  # 32 banks x 4 bytes per clock per SM
    copy_latency_clk: int = 600  # first cp.async issue to its first bytes, loaded memory (assumed)
    launch_us: float = 2.0  # host launch to the first block of the attention kernel (assumed)
    kernel_gap_us: float = 1.0  # attention kernel's last block to the combine's first (assumed)
    # The combine grid (one block per sequence, head and query token, always launched): a block
    # of an unsplit sequence reads its two split offsets and exits; so many clocks each (assumed).
    combine_block_clk: int = 400
    # What the pessimistic machine changes (see PESSIMISTIC): MMA rates, fill latency, shared
    # memory shared with the landing copies, the conversion unit, LDG latency.
    mma_rate: float = 1.0
    small_n_mma_rate: Tuple[Tuple[int, float], ...] = ()
    mma_fill_clk: int = 0
    smem_shared_with_copies: bool = False
    conversion_lanes_per_clk_sm: Optional[int] = None  # None: at the issue rate
    global_load_clk: int = 600  # LDG to its result (the replay's Latencies.global_load)
    # Where the figures above come from, when they are not the H100's (see H20).
    provenance: Tuple[str, ...] = ()

    def machine(self, **kw) -> "replay_sass.Machine":
        """The SM of this GPU as the replay sees it (copy rate and sizes per case in `kw`)."""
        return replay_sass.Machine(
            flop_per_clk=self.flop_per_clk_sm, smem_bytes_per_clk=self.smem_bytes_per_clk,
            copy_latency=self.copy_latency_clk, mma_rate=self.mma_rate, small_n_mma_rate=self.small_n_mma_rate,
            mma_fill_clk=self.mma_fill_clk, smem_shared_with_copies=self.smem_shared_with_copies,
            conversion_lanes_per_clk=self.conversion_lanes_per_clk_sm // 4 if self.conversion_lanes_per_clk_sm else None,
            **kw)

    def latencies(self) -> "replay_sass.Latencies":
        return replay_sass.Latencies(global_load=self.global_load_clk)

    @property
    def hbm_bytes_per_clk_sm(self) -> float:
        return self.hbm_tbps * 1e12 / (self.sms * self.clock_ghz * 1e9)

    def sources(self) -> List[str]:
        if self.provenance:
            return list(self.provenance)
        return [
            f"{self.name}: {self.sms} SMs at {self.clock_ghz} GHz (989 TFLOPS dense bf16 = {self.sms} SMs x "
            f"{self.flop_per_clk_sm} FLOP/clk x {self.clock_ghz} GHz: the MMA rate an HGMMA's shape is priced at)",
            f"HBM {self.hbm_tbps} TB/s ({self.hbm_bytes_per_clk_sm:.1f} B/clk per SM with all SMs reading): what "
            "STREAM-class copy kernels measure on H100 SXM (2.9-3.2 TB/s), not the datasheet's 3.35",
            f"L2 to one SM {self.l2_bytes_per_clk_sm:g} B/clk: the published H100 measurement of L2 bandwidth into "
            "one SM (about 35 B/clk), not measured here",
            f"shared memory {self.smem_bytes_per_clk} B/clk per SM (32 banks x 4 B), what bank-conflict-free "
            "microbenchmarks reach",
            f"cp.async latency {self.copy_latency_clk} clk, launch {self.launch_us} us, kernel gap "
            f"{self.kernel_gap_us} us: assumed, no measurement here",
            f"combine grid: {self.combine_block_clk} clk per block of an unsplit sequence (its start, one L2 read of "
            f"the split offsets, its exit; assumed), {COMBINE_BLOCKS_PER_SM} blocks resident per SM",
        ]


# An H20 (the Hopper part with a reduced tensor rate). Published figures, from NVIDIA's H20
# product brief as reprinted by the trade press (not checked against a device here): 148 TFLOPS
# dense bf16/fp16, 4.0 TB/s HBM3, 96 GB; 78 SMs as the CUDA device query reports it in public
# engine issue threads; clock 1.98 GHz (boost, assumed equal to the H100 SXM's maximum).
# The dense rate per SM and clock follows: 148e12 / (78 x 1.98e9) = 958 FLOP/clk. HBM derated
# like the H100's measured / datasheet ratio (3.0 / 3.35): 4.0 x 0.896 = 3.58 TB/s. L2 into one
# SM, shared memory, latencies: the H100's figures per clock (no H20 measurement known here).
H20_DENSE_TFLOPS = 148.0
H20_DATASHEET_TBPS = 4.0
_H20_SMS, _H20_CLOCK = 78, 1.98
H20 = Hardware(
    name="H20", sms=_H20_SMS, clock_ghz=_H20_CLOCK,
    flop_per_clk_sm=round(H20_DENSE_TFLOPS * 1e12 / (_H20_SMS * _H20_CLOCK * 1e9)),
    hbm_tbps=round(H20_DATASHEET_TBPS * 3.0 / 3.35, 2),
    provenance=(
        f"H20: {_H20_SMS} SMs at {_H20_CLOCK} GHz; {H20_DENSE_TFLOPS:g} TFLOPS dense bf16 (NVIDIA's H20 product brief, "
        f"as reprinted; not checked on a device here) = {_H20_SMS} SMs x "
        f"{round(H20_DENSE_TFLOPS * 1e12 / (_H20_SMS * _H20_CLOCK * 1e9))} FLOP/clk x {_H20_CLOCK} GHz: the MMA rate an "
        "HGMMA's shape is priced at; the SM count as CUDA's device query reports it in public engine issues, the clock "
        "assumed equal to the H100 SXM's boost",
        f"H20 HBM {round(H20_DATASHEET_TBPS * 3.0 / 3.35, 2)} TB/s: the datasheet's {H20_DATASHEET_TBPS:g} TB/s derated by the "
        "H100's ratio of STREAM-class copy rate to datasheet, 3.0/3.35 (no H20 figure of that kind known here)",
        "H20 L2 to one SM 35 B/clk, shared memory 128 B/clk, cp.async latency 600 clk, launch 2 us, kernel gap 1 us: "
        "the H100's figures per clock, assumed",
    ))

# The combine kernel's blocks resident per SM: 128 threads of 48 registers (ptxas) take 6,144 of
# the SM's 65,536 registers, so 10 fit (threads would allow 16, shared memory more).
COMBINE_BLOCKS_PER_SM = 10

# The pessimistic machine: an H100 SXM (and H20) priced with the figures a sceptical review takes
# (printed with the report's assumptions).
PESSIMISTIC_ASSUMPTIONS = (
    "pessimistic machine (H100 SXM and H20, beside the machine above; every other figure as above):",
    "copy latency under a streaming load 1200 clk (about 570 is the published unloaded figure, 1000-1500 is "
    "likely with every SM streaming); LDG to its result the same",
    "every MMA of N >= 64 at 90% of the dense rate; a group's results ready 64 clk after its last MMA leaves the "
    "pipe (fill latency per chain, assumed)",
    "MMAs of N < 64: no published per-N rate is known here. Reasoned range: an m64nNk16 has a fixed cost per "
    "instruction (its descriptors, its A operand of 64 x 16 whatever N, the accumulator's write-back) that the "
    "columns of a wide N hide; taken as the time of 32 columns at the dense rate and not hidden below N = 64: "
    "N = 8 at 8/(8+32) = 20%, N = 16 at 33%, N = 32 at 50% of the dense rate (the low end, used here; the high "
    "end is the large shapes' 90%), on the H20 as on the H100",
    "shared memory 128 B/clk per SM shared clock by clock by the landing copies (at their rate, first) and the "
    "MMAs' operand reads (A and B of SS MMAs, B of RS ones), which get what is left; LDS/STS only in the per-tile "
    "shared-memory bound",
    "conversions (F2FP, F2F, I2F, F2I, I2FP, F2IP, FRND; not HADD2.F32, half-precision arithmetic) through a unit "
    "of 16 lanes/clk per SM (4 per scheduler: a warp's conversion holds it 8 clk), beside MUFU; no published sm_90 "
    "rate: the range is the issue rate (full rate) to this low end, the figures held at the low end, FP8 at "
    "128 heads also printed at full rate",
    "HBM 2.9 TB/s on the H100 SXM (the low end of the STREAM-class copy rates published for it); the H20's 4.0 TB/s "
    "datasheet figure derated by 2.9/3.35",
    "combine grid 800 clk per block of an unsplit sequence (200 to start and retire it, one read of its split "
    "offsets at 600: the combine runs alone, without a streaming load)",
)
PESSIMISTIC_CHANGES = dict(
    copy_latency_clk=1200, global_load_clk=1200, mma_rate=0.9, mma_fill_clk=64,
    small_n_mma_rate=((8, 0.20), (16, 0.33), (32, 0.50)), smem_shared_with_copies=True,
    conversion_lanes_per_clk_sm=16, combine_block_clk=800)
H100_PESSIMISTIC = dataclasses.replace(Hardware(), name="H100 SXM pessimistic", hbm_tbps=2.9, **PESSIMISTIC_CHANGES)
# The H20: its datasheet HBM derated by the pessimistic H100's ratio, 2.9 / 3.35.
H20_PESSIMISTIC = dataclasses.replace(H20, name="H20 pessimistic", hbm_tbps=round(H20_DATASHEET_TBPS * 2.9 / 3.35, 2),
                                      **PESSIMISTIC_CHANGES)
# The pessimistic H100 with conversions at the issue rate: the high end of the conversion range.
H100_PESSIMISTIC_FULL_CONVERSION = dataclasses.replace(H100_PESSIMISTIC, name="H100 SXM pessimistic, full-rate conversion",
                                                       conversion_lanes_per_clk_sm=None)
# The pessimistic H20 with MMAs of N < 64 at the large shapes' rate: the high end of the per-N range.
H20_PESSIMISTIC_WIDE_RATE = dataclasses.replace(H20_PESSIMISTIC, name="H20 pessimistic, N < 64 at 90%", small_n_mma_rate=())
# The machines every instance is priced on, by report key: today's and the pessimistic one.
MACHINES = (("model", Hardware()), ("model_h20", H20), ("model_pessimistic", H100_PESSIMISTIC),
            ("model_h20_pessimistic", H20_PESSIMISTIC))
DETAILED_MACHINES = ("model", "model_pessimistic")  # the critical path and findings of their first case
SETTLED_MACHINES = ("model", "model_h20")  # also replayed with the rescale skipped

MODEL_CASES = ((128, 1), (128, 2), (16, 1))
# The small-row instances: the cases the launcher gives them (launch/attention_small.h: N = 16
# up to 16 folded rows, N = 32 above), so N = 16 models 16 and 8 rows, N = 32 models 32.
SMALL_MODEL_CASES = ((16, 1), (8, 1), (32, 1))


def small_rows_instance(rows: int) -> int:
    """N of the small-row instance the launcher picks for `rows` folded rows (at most 32)."""
    return 16 if rows <= 16 else 32


def model_cases(name: str) -> Tuple[Tuple[int, int], ...]:
    if not is_small(name):
        return MODEL_CASES
    return tuple((h, t) for h, t in SMALL_MODEL_CASES if small_rows_instance(h * t) == tile_rows(name))
CALL_CASES = ((128, 4096, 128), (8, 1024, 128))  # sequences, keys per sequence, query heads
REPLAY_ITERATIONS = 8
# A steady tile: no key masking (of the key length), every gathered row a key (no zero fill).
SKIPPED_BLOCKS = ("mask", "no-key")
SKIPPED_BLOCKS_SETTLED = ("mask", "no-key", "rescale")  # ... and the row maxima settled: rescale skipped

COMPARISON_HEADS = 16  # 16 query heads x 1 token: the TP8 decode case
COMPARISON_TOPK = 2048  # sparse: gathered keys per token, 32 key tiles of which the steady one is shown


def _instance_key(name: str) -> Tuple[bool, bool, bool, bool]:
    """(sparse, FP8 cache, bf16 query, causal) of an instance's mangled name."""
    m = re.search(r"ELb([01])E", name)
    return is_sparse(name), is_fp8(name), "bfloat16" in name, bool(m and m.group(1) == "1")

def short_name(name: str) -> str:
    """cache, key source, query type, masking and rows of an instance, e.g. 'fp8 sparse bf16 N=16'."""
    sparse, fp8, bf16, causal = _instance_key(name)
    parts = ["fp8" if fp8 else "16-bit", "sparse" if sparse else "dense", "bf16" if bf16 else "fp16"]
    parts += ["causal"] if causal else []
    parts += [f"N={tile_rows(name)}"] if is_small(name) else []
    return " ".join(parts)
