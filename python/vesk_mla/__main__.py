"""Main job: one realistic MLA decode step, on a Hopper GPU where present, else simulated.

    python -m vesk_mla [--seqlens 4096,2817,...] [--heads 128] [--heads-k 1] [--seqlen-q 1]
                       [--dtype bf16|fp16] [--kv-dtype bf16|fp16|fp8] [--causal]
                       [--device auto|gpu|sim]
    python -m vesk_mla --topk 2048 [...] # sparse attention: each token over its own 2048 slots
    python -m vesk_mla bench [...]      # GPU benchmark sweep (Hopper only), see --help
    python -m vesk_mla --cp 4 [...]     # context parallel: 4 processes (gloo), each a shard of the cache

It plans the batch with get_mla_metadata, runs mha_fwd_kvcache_mla, prints the plan, the largest
error against the float64 reference and the time per call (with GB/s and TFLOPS on a GPU), and
exits with status 1 if the result is outside the tolerance of the element type. With ``--topk N``
it runs mha_fwd_kvcache_mla_sparse instead: every query token attends to N cache slots drawn as an
indexer draws them (distinct slots of its sequence's own pages, a few negatives; topk_length the
sequence's length where it is shorter), planned by get_sparse_mla_metadata. With ``--cp N`` it
starts N processes in a gloo group on loopback, each holding its shard of the cache (``--cp-layout``),
runs the step through vesk_mla.distributed, compares every rank's merged result with the
single-rank result and prints the modelled cost of a CP step on NVLink. A bad option, a
shape that does not fit in memory or an argument the operators reject prints one line and exits
with status 2.
"""

from __future__ import annotations

import argparse
import os
import sys
import threading
import time
from typing import NamedTuple

import torch

from . import (
    HEAD_SIZE,
    HEAD_SIZE_V,
    attention_score_bound,
    get_mla_metadata,
    get_sparse_mla_metadata,
    __version__,
    hopper_available,
    mha_fwd_kvcache_mla_sparse,
    mla_sparse_reference,
    sparse_score_bound,
    lse_tolerance,
    mha_fwd_kvcache_mla,
    mla_decode_reference,
    output_tolerance,
    set_sim_device_properties,
    sim_device_properties,
    sim_module_loaded,
)
from ._cli import Parser, UsageError, positive, seed
from ._config import PAGE_BLOCK_SIZE, QUERY_ROWS_PER_TILE, SMALL_ROWS_MAX
from .workload import cache_bytes_per_token, draw_indices, make_decode_inputs, sparse_traffic, traffic

DTYPES = {"bf16": torch.bfloat16, "fp16": torch.float16}
KV_DTYPES = {**DTYPES, "fp8": torch.float8_e4m3fn}
DEFAULT_SEQLENS = "4096,2817,1503,640,3333,97"
# The inputs are random with unit variance, not a model's: the scale of the absorbed head size keeps
# their scores near 1 (a model passes its own, see docs/user-guide.md).
SOFTMAX_SCALE = HEAD_SIZE ** -0.5


def describe_plan(tile_scheduler_metadata: torch.Tensor, num_splits: torch.Tensor, seqlens) -> list[str]:
    tsm = tile_scheduler_metadata.cpu()
    splits = num_splits.cpu().tolist()
    parts = tsm.shape[0]
    busy = [p for p in range(parts) if tsm[p, 0] <= tsm[p, 2]]
    per_seq = [splits[i + 1] - splits[i] for i in range(len(seqlens))]
    lines = [
        f"plan: {parts} scheduler parts, {len(busy)} with work; "
        f"{splits[-1]} splits in total, per sequence {per_seq}",
    ]
    shown = busy if len(busy) <= 6 else busy[:4] + [None] + busy[-2:]
    for p in shown:
        if p is None:
            lines.append("  ...")
            continue
        s_idx, s_tok, e_idx, e_tok, split = tsm[p, :5].tolist()
        lines.append(f"  part {p:3d}: sequence {s_idx} token {s_tok} .. sequence {e_idx} token {e_tok}"
                     f" (first piece is split {split})")
    return lines


class Progress:
    """Shows that the simulated device is working: a spinner with the elapsed time on a terminal,
    else one line when it starts and one when it ends."""

    def __init__(self, label: str, live: bool):
        self.label, self.live = label, live
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._start = 0.0

    def _run(self):
        spinner = "|/-\\"
        i = 0
        while not self._stop.wait(0.25):
            print(f"\r{self.label} {spinner[i % 4]} {time.perf_counter() - self._start:6.1f} s", end="",
                  file=sys.stderr, flush=True)
            i += 1

    def __enter__(self):
        self._start = time.perf_counter()
        print(f"{self.label} ...", end="" if self.live else "\n", file=sys.stderr, flush=True)
        if self.live:
            self._thread.start()
        return self

    def __exit__(self, *exc):
        elapsed = time.perf_counter() - self._start
        if self.live:
            self._stop.set()
            self._thread.join()
            print("\r" + " " * (len(self.label) + 12) + "\r", end="", file=sys.stderr)
        print(f"{self.label}: done in {elapsed:.1f} s", file=sys.stderr, flush=True)


def _seqlens(text: str) -> list[int]:
    try:
        seqlens = [int(s) for s in text.split(",") if s.strip()]
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a comma-separated list of integers: {text!r}") from None
    if not seqlens or min(seqlens) < 0:
        raise argparse.ArgumentTypeError("needs at least one non-negative length")
    if max(seqlens) > 2**31 - 1:
        raise argparse.ArgumentTypeError("key lengths must fit in int32")
    return seqlens


def _available_host_bytes() -> int:
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_AVPHYS_PAGES")


def kernel_path(rows: int, per: str = "key head") -> str:
    """The attention kernel the launcher picks for `rows` folded query rows per key head (sparse:
    per (sequence, token) pair; launch/attention.h and launch/attention_small.h: N = 16 up to 16
    rows, N = 32 up to 32)."""
    sparse = " (sparse)" if per != "key head" else ""
    if rows <= SMALL_ROWS_MAX:
        n = 16 if rows <= 16 else 32
        return (f"small-row path{sparse}: {rows} folded rows per {per} in tiles of N = {n} "
                f"(m64n{n}k16 MMAs, keys as M)")
    return (f"padded path{sparse}: {rows} folded rows per {per} in {-(-rows // QUERY_ROWS_PER_TILE)} tile(s) of "
            f"{QUERY_ROWS_PER_TILE}")


def check_fits(seqlens, seqlen_q, heads, heads_k, dtype, device, kv_dtype=None, topk=None) -> None:
    """Raises UsageError when the inputs (and the float64 reference's copy of the cache) would
    not fit in the memory available now, before anything is allocated."""
    elem = torch.empty((), dtype=dtype).element_size()
    row_bytes = cache_bytes_per_token(dtype, kv_dtype)
    pages = sum(max(1, -(-s // PAGE_BLOCK_SIZE)) for s in seqlens) + 3
    if pages * PAGE_BLOCK_SIZE > 2**31 - 1:
        raise UsageError(f"the cache of {pages} pages has more rows than int32 indices reach")
    cache = pages * PAGE_BLOCK_SIZE * heads_k * HEAD_SIZE
    queries = len(seqlens) * seqlen_q * heads * (HEAD_SIZE + HEAD_SIZE_V)
    # The cache in the element type and in float64 for the reference, float32 keys while filling
    # (the FP8 cache is made from the 16-bit one and dequantised in float64 for the reference).
    fp8_extra = cache * (elem + 8) + cache // HEAD_SIZE * row_bytes if kv_dtype == torch.float8_e4m3fn else 0
    host = cache * (8 + 4 + (elem if device == "sim" else 0)) + fp8_extra + queries * 16
    # Sparse: the indices, and the reference's float64 copy of every token's gathered keys and its
    # scores, probabilities and mask per head.
    pairs = len(seqlens) * seqlen_q
    indices = pairs * topk * 4 if topk else 0
    if topk:
        host += indices + pairs * topk * HEAD_SIZE * 8 + pairs * heads * topk * 8 * 3
    available = _available_host_bytes()
    if host > available:
        raise UsageError(f"the shape needs about {host / 2**30:.1f} GiB of host memory, "
                         f"{available / 2**30:.1f} GiB are available")
    if device == "gpu":
        free, _ = torch.cuda.mem_get_info()
        need = cache // HEAD_SIZE * row_bytes + queries * elem * 2 + indices
        if need > free:
            raise UsageError(f"the shape needs about {need / 2**30:.1f} GiB of GPU memory, "
                             f"{free / 2**30:.1f} GiB are free")


class Verdict(NamedTuple):
    ok: bool
    out_err: float
    lse_err: float
    tol_out: dict
    tol_lse: dict


def verdict(out, lse, ref_out, ref_lse, dtype, kv_dtype=None, score_bound=None) -> Verdict:
    """The main job's check of a result against the float64 reference. The output tolerance is
    scaled by the largest reference output (at least 1 for a 16-bit cache); for the FP8 cache it
    also grows with the score bound (reference.output_tolerance): about 17% of the largest output
    for bfloat16 queries of unit variance, so that a zero or badly perturbed output fails."""
    out64 = out.cpu().to(torch.float64)
    lse64 = lse.cpu().to(torch.float64)
    out_err = (out64 - ref_out).abs().max().item() if out64.numel() else 0.0
    finite = torch.isfinite(ref_lse)
    lse_err = (lse64[finite] - ref_lse[finite]).abs().max().item() if finite.any() else 0.0
    lse_inf_ok = bool(torch.equal(torch.isposinf(lse64), torch.isposinf(ref_lse)))
    largest = ref_out.abs().max().item() if ref_out.numel() else 0.0
    if kv_dtype == torch.float8_e4m3fn:
        tol_out = output_tolerance(dtype, largest, kv_dtype, score_bound=score_bound)
        tol_lse = lse_tolerance(dtype, kv_dtype, score_bound=score_bound)
    else:
        tol_out = output_tolerance(dtype, max(largest, 1.0))
        tol_lse = lse_tolerance()
    ok = True
    try:
        torch.testing.assert_close(out64, ref_out, **tol_out, equal_nan=False)
        torch.testing.assert_close(lse64, ref_lse, **tol_lse)
    except AssertionError:
        ok = False
    return Verdict(ok and lse_inf_ok, out_err, lse_err, tol_out, tol_lse)


def run(args) -> int:
    seqlens = args.seqlens
    dtype = DTYPES[args.dtype]
    kv_name = args.kv_dtype or args.dtype
    if kv_name != "fp8" and kv_name != args.dtype:
        raise UsageError(f"--kv-dtype {kv_name} needs --dtype {kv_name}: a 16-bit cache has the query's type")
    fp8 = kv_name == "fp8"
    kv_dtype = KV_DTYPES[kv_name]
    device = args.device
    if device == "auto":
        device = "gpu" if hopper_available() else "sim"
    if device == "gpu" and not hopper_available():
        print("no Hopper GPU (compute capability 9.0) with the GPU module is present", file=sys.stderr)
        return 2
    if device == "sim" and not sim_module_loaded():
        print("the simulated module is not built (scripts/build.sh)", file=sys.stderr)
        return 2
    torch_device = "cuda" if device == "gpu" else "cpu"
    check_fits(seqlens, args.seqlen_q, args.heads, args.heads_k, dtype, device, kv_dtype, args.topk)
    if device == "sim" and args.sms is not None:
        major, minor, _ = sim_device_properties()
        set_sim_device_properties(major, minor, args.sms)

    where = torch.cuda.get_device_name() if device == "gpu" else "simulated Hopper device (%d.%d, %d SMs)" % sim_device_properties()
    print(f"vesk_mla decode step on {where}")
    print(f"shape: {len(seqlens)} sequences with key lengths {seqlens}; {args.seqlen_q} new token(s); "
          f"{args.heads} query heads on {args.heads_k} key head(s); head size {HEAD_SIZE}/{HEAD_SIZE_V}; "
          f"{args.dtype}; cache {kv_name} ({cache_bytes_per_token(dtype, kv_dtype)} bytes per token); causal {args.causal}; "
          f"softmax_scale 576 ** -0.5"
          + (f"; sparse, top-{args.topk} slots per token" if args.topk else ""))

    inputs = make_decode_inputs(seqlens, args.seqlen_q, args.heads, args.heads_k, dtype, torch_device, args.seed,
                                kv_dtype=kv_dtype)
    if args.topk:
        # As an indexer picks them: distinct slots of the sequence's own tokens, a few negatives.
        gen = torch.Generator().manual_seed((args.seed + 1) % 2**64)  # the seed's 64 bits, wrapped
        inputs["indices"] = draw_indices(inputs["block_table"], seqlens, args.seqlen_q, args.topk, gen,
                                         negatives=0.01).to(torch_device)
        inputs["topk_length"] = torch.tensor([min(n, args.topk) for n in seqlens], dtype=torch.int32,
                                             device=torch_device)
        tile_scheduler_metadata, num_splits = get_sparse_mla_metadata(inputs["indices"], args.heads,
                                                                      inputs["topk_length"])
        plan_lengths = [n for n in inputs["topk_length"].tolist() for _ in range(args.seqlen_q)]
        print(f"plan over {len(plan_lengths)} (sequence, token) pairs with key counts {plan_lengths}")
        # A pair's rows are its heads: the launcher picks the kernel by them, as for dense calls.
        path = kernel_path(args.heads, "(sequence, token) pair")
    else:
        rows = args.seqlen_q * (args.heads // args.heads_k)
        tile_scheduler_metadata, num_splits = get_mla_metadata(inputs["seqlens_k"], rows, args.heads_k)
        plan_lengths = seqlens
        path = kernel_path(rows)

    for line in describe_plan(tile_scheduler_metadata, num_splits, plan_lengths):
        print(line, flush=True)
    print(f"kernel: {path}", flush=True)

    def call():
        if args.topk:
            return mha_fwd_kvcache_mla_sparse(inputs["q"], inputs["kcache"], inputs["indices"],
                                              tile_scheduler_metadata, num_splits, topk_length=inputs["topk_length"],
                                              softmax_scale=SOFTMAX_SCALE)
        return mha_fwd_kvcache_mla(
            inputs["q"], inputs["kcache"], inputs["seqlens_k"], inputs["block_table"],
            tile_scheduler_metadata, num_splits, softmax_scale=SOFTMAX_SCALE, is_causal=args.causal,
        )

    if device == "gpu":
        for _ in range(3):
            out, lse = call()
        start, end = torch.cuda.Event(enable_timing=True), torch.cuda.Event(enable_timing=True)
        start.record()
        for _ in range(args.iters):
            out, lse = call()
        end.record()
        end.synchronize()
        seconds = start.elapsed_time(end) / 1e3 / args.iters
    else:
        with Progress("simulating the attention and combine kernels", sys.stderr.isatty() or args.progress):
            t0 = time.perf_counter()
            out, lse = call()
            seconds = time.perf_counter() - t0

    if args.topk:
        ref_out, ref_lse = mla_sparse_reference(inputs["q"], inputs["kcache"], inputs["indices"],
                                                inputs["topk_length"], softmax_scale=SOFTMAX_SCALE)
        bound = sparse_score_bound(inputs["q"], inputs["kcache"], inputs["indices"], inputs["topk_length"],
                                   softmax_scale=SOFTMAX_SCALE) if fp8 else None
    else:
        ref_out, ref_lse = mla_decode_reference(inputs["q"], inputs["kcache"], inputs["seqlens_k"],
                                                inputs["block_table"], softmax_scale=SOFTMAX_SCALE,
                                                is_causal=args.causal)
        bound = attention_score_bound(inputs["q"], inputs["kcache"], inputs["seqlens_k"], inputs["block_table"],
                                      softmax_scale=SOFTMAX_SCALE) if fp8 else None
    v = verdict(out, lse, ref_out, ref_lse, dtype, kv_dtype, bound)
    print(f"largest error against the float64 reference: out {v.out_err:.3e} (tolerance {v.tol_out['atol']:.1e} + "
          f"{v.tol_out['rtol']:.1e}*|ref|), softmax_lse {v.lse_err:.3e} (tolerance {v.tol_lse['atol']:.1e} + "
          f"{v.tol_lse['rtol']:.1e}*|ref|): {'within tolerance' if v.ok else 'OUTSIDE TOLERANCE'}")
    ok = v.ok

    if args.topk:
        bytes_moved, flops = sparse_traffic(plan_lengths, args.heads, dtype, kv_dtype)  # per gathered token
    else:
        bytes_moved, flops = traffic(seqlens, args.seqlen_q, args.heads, args.heads_k, dtype, kv_dtype)
    if device == "gpu":
        print(f"time per call: {seconds * 1e6:.1f} us over {args.iters} calls; "
              f"{bytes_moved / seconds / 1e9:.1f} GB/s, {flops / seconds / 1e12:.2f} TFLOPS")
    else:
        print(f"time per call: {seconds:.2f} s on the simulated device "
              f"({bytes_moved / 1e6:.1f} MB read and written, {flops / 1e9:.2f} GFLOP; "
              "GB/s and TFLOPS are reported on a Hopper GPU)")
    return 0 if ok else 1


def run_cp(args) -> int:
    """--cp N: the step in a gloo group of N processes on the simulated device."""
    from ._cp_job import Case, run_group
    from .cp_model import print_cp_model

    layout = ("interleaved", args.interleave) if args.cp_layout == "interleaved" else ("contiguous", args.chunk_size)
    topk_length = tuple(min(n, args.topk) for n in args.seqlens) if args.topk else None
    case = Case("main", tuple(args.seqlens), heads=args.heads, seqlen_q=args.seqlen_q, layout=layout,
                dtype=DTYPES[args.dtype], fp8=args.kv_dtype == "fp8", causal=args.causal, topk=args.topk or 0,
                topk_length=topk_length, result=args.cp_heads, query=args.cp_query, seed=args.seed)
    print(f"context-parallel decode step: {args.cp} ranks (gloo on loopback, simulated device), layout {layout}, "
          f"result {args.cp_heads} heads, query {args.cp_query}; {len(args.seqlens)} sequences {args.seqlens}, "
          f"{args.heads} heads, {args.seqlen_q} new token(s)" + (f", sparse top-{args.topk}" if args.topk else ""))
    start = time.perf_counter()
    with Progress(f"running {args.cp} ranks", args.progress or sys.stderr.isatty()):
        ranks = run_group(args.cp, [case], timeout_s=3600)["main"]
    ok = True
    for seen in ranks:
        if "error" in seen or "crash" in seen:
            print(f"  rank {seen['rank']}: {seen.get('error') or seen.get('crash')}")
            ok = False
            continue
        good = seen["out_ok"] and seen["lse_ok"] and seen["shapes"] and seen["run_to_run_equal"]
        ok = ok and good
        print(f"  rank {seen['rank']}: merged vs single-rank: largest |out| difference {seen['max_out_diff']:.3g} "
              f"({'within' if seen['out_ok'] else 'OUTSIDE'} twice the output tolerance), lse "
              f"{'within' if seen['lse_ok'] else 'OUTSIDE'} twice its tolerance, "
              f"{'bit for bit' if seen['run_to_run_equal'] else 'NOT bit for bit'} on a second run")
    print(f"{'PASS' if ok else 'FAIL'} in {time.perf_counter() - start:.1f} s")
    print_cp_model()
    return 0 if ok else 1


def main(argv=None) -> int:
    argv = list(sys.argv[1:] if argv is None else argv)
    if argv and argv[0] == "bench":
        from .bench import main as bench_main

        return bench_main(argv[1:])
    parser = Parser(
        prog="python -m vesk_mla",
        description="One MLA decode step through get_mla_metadata and mha_fwd_kvcache_mla, checked "
        "against the float64 reference. 'python -m vesk_mla bench --help' describes the GPU benchmark.",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    parser.add_argument("--seqlens", type=_seqlens, default=DEFAULT_SEQLENS,
                        help="comma-separated key lengths, one per sequence")
    parser.add_argument("--seqlen-q", type=positive, default=1, help="new query tokens per sequence")
    parser.add_argument("--heads", type=positive, default=128, help="query heads")
    parser.add_argument("--heads-k", type=positive, default=1, help="key heads")
    parser.add_argument("--dtype", choices=sorted(DTYPES), default="bf16", help="query and output type")
    parser.add_argument("--kv-dtype", choices=sorted(KV_DTYPES), default=None,
                        help="cache format: the query's type (default) or fp8 (656-byte rows of e4m3 latent "
                        "values with group scales and bfloat16 rope)")
    parser.add_argument("--causal", action="store_true", help="causal mask among the new tokens")
    parser.add_argument("--topk", type=positive, default=None,
                        help="sparse attention: every new token attends to this many cache slots of its sequence")
    parser.add_argument("--device", choices=["auto", "gpu", "sim"], default="auto",
                        help="auto: the GPU if a Hopper GPU is present, else the simulated device")
    parser.add_argument("--sms", type=positive, default=None,
                        help="multiprocessors of the simulated device (default: as many as it reports)")
    parser.add_argument("--iters", type=positive, default=20, help="timed calls on the GPU")
    parser.add_argument("--seed", type=seed, default=0, help="seed of the random inputs (64 bits)")
    parser.add_argument("--cp", type=positive, default=None,
                        help="context parallel: this many processes in a gloo group, each a shard of the cache "
                        "(without it: one process, no sharding)")
    parser.add_argument("--cp-layout", choices=["interleaved", "contiguous"], default="interleaved")
    parser.add_argument("--interleave", type=positive, default=1, help="interleaved layout: tokens per run")
    parser.add_argument("--chunk-size", type=positive, default=1024, help="contiguous layout: tokens per rank")
    parser.add_argument("--cp-heads", choices=["all", "slice"], default="all",
                        help="result form: every head on every rank, or each rank its slice of the heads")
    parser.add_argument("--cp-query", choices=["whole", "slice"], default="whole",
                        help="query form: every head on every rank, or each rank its slice (all-gathered)")
    parser.add_argument("--progress", action="store_true",
                        help="show the live progress line even when standard error is not a terminal")
    try:
        args = parser.parse_args(argv)
        if args.heads % args.heads_k:
            parser.error("--heads must be a positive multiple of --heads-k, and --seqlen-q positive")
        if args.topk and (args.heads_k != 1 or args.causal):
            parser.error("--topk takes one key head and no --causal: the indices say which keys a token sees")
        if args.cp is not None:
            if args.heads_k != 1 or args.device == "gpu":
                parser.error("--cp runs one key head on the simulated device")
            return run_cp(args)
        return run(args)
    except UsageError as exc:
        print(f"python -m vesk_mla: error: {exc}", file=sys.stderr)
        return 2
    except RuntimeError as exc:  # an argument combination the operators reject
        first = str(exc).strip().splitlines()[0] if str(exc).strip() else type(exc).__name__
        print(f"python -m vesk_mla: error: {first}", file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
