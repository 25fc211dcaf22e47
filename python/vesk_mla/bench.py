"""GPU benchmark of mha_fwd_kvcache_mla on a Hopper GPU: python -m vesk_mla bench.

Sweeps batch size, key length, query heads and query length; times each configuration with CUDA
events (after warm-up, the plan computed once outside the timed loop, as a decode step would) and
reports achieved GB/s and TFLOPS with their fraction of the device's peak. Beside each measured
figure of the configurations the kernel report models (128 heads x 1 and x 2 query tokens, 16
heads x 1) it prints the model's figure for the same kernel instance, so that a run on a GPU
calibrates the model. ``--kv-dtype fp8`` times the FP8 cache (656 bytes per token, counted as
such in GB/s). ``--topk N`` times sparse attention instead: every query token attends to N slots
of its sequence (distinct, in random order, 1% of them -1, as an indexer's), planned by
get_sparse_mla_metadata; bytes are counted per gathered token (its cache row and its index).
"""

from __future__ import annotations

import importlib.util
import os
import sys

import torch

from . import (
    HEAD_SIZE,
    PAGE_BLOCK_SIZE,
    get_mla_metadata,
    get_sparse_mla_metadata,
    hopper_available,
    mha_fwd_kvcache_mla,
    mha_fwd_kvcache_mla_sparse,
)
from ._cli import Parser, UsageError, int_list, positive
from ._config import SMALL_ROWS_MAX
from .workload import sparse_traffic, to_fp8_cache, traffic

# Random inputs of unit variance: the scale of the absorbed head size keeps their scores near 1
# (the time does not depend on the scale).
SCALE = HEAD_SIZE ** -0.5

# Dense bfloat16/float16 tensor-core FLOPs per multiprocessor per clock on Hopper.
_HOPPER_FLOPS_PER_SM_CLOCK = 4096
# Peak memory bandwidth in GB/s by device name, where the properties do not give it.
_KNOWN_BANDWIDTH_GBPS = {"H100 SXM": 3350, "H100 PCIe": 2000, "H100 NVL": 3900, "H800": 3350, "H200": 4800,
                         "H20": 4000, "GH200": 4000}


def _peaks(args) -> tuple[float | None, float | None]:
    """(peak GB/s, peak TFLOPS) of the current device: from the options, else estimated."""
    props = torch.cuda.get_device_properties(torch.cuda.current_device())
    gbps = args.peak_gbps
    if gbps is None:
        clock_khz = getattr(props, "memory_clock_rate", 0)
        bus_bits = getattr(props, "memory_bus_width", 0)
        if clock_khz and bus_bits:
            gbps = 2 * clock_khz * 1e3 * bus_bits / 8 / 1e9
        else:
            gbps = next((v for k, v in _KNOWN_BANDWIDTH_GBPS.items() if k in props.name), None)
    tflops = args.peak_tflops
    if tflops is None:
        clock_khz = getattr(props, "clock_rate", 0) or 1_830_000  # boost clock of H100 SXM
        tflops = props.multi_processor_count * clock_khz * 1e3 * _HOPPER_FLOPS_PER_SM_CLOCK / 1e12
    return gbps, tflops


def _checkout_kernel_report():
    """The kernel report of the source checkout this package runs from, or None (an installed package)."""
    package_dir = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                               "tools", "kernel_report")
    init = os.path.join(package_dir, "__init__.py")
    if not os.path.isfile(init):
        return None
    if "kernel_report" not in sys.modules:
        spec = importlib.util.spec_from_file_location("kernel_report", init, submodule_search_locations=[package_dir])
        module = importlib.util.module_from_spec(spec)
        sys.modules["kernel_report"] = module  # its submodules and dataclasses look it up
        spec.loader.exec_module(module)
    return sys.modules["kernel_report"]


def model_figures(dtype_name: str, causal: bool, module: str | None = None, fp8: bool = False,
                  sparse: bool = False) -> dict:
    """{(heads, seqlen_q): (GB/s, TFLOPS)} of the kernel report's per-tile model for the attention
    instance of this dtype, masking, cache format and key source (paged or, ``sparse``, gathered
    slot by slot), read from the GPU module's SASS; {} where the module or the disassembly tools
    or the checkout's kernel report (tools/kernel_report, not installed with the package) are missing."""
    kernel_report = _checkout_kernel_report()
    if kernel_report is None:
        return {}
    try:
        module = module or kernel_report.find_gpu_module()
        rep = kernel_report.build_report(module) if module else None
    except (RuntimeError, OSError):
        return {}
    if rep is None:
        return {}
    # Instances are named ...<traits<..., cutlass::bfloat16_t, 512>, false|true, ...>. The padded
    # instance's cases first; a case of at most SMALL_ROWS_MAX folded rows (heads x tokens; sparse:
    # the heads of one pair) runs the small-row instance, whose model (of that case) replaces it.
    elem = "bfloat16" if dtype_name == "bf16" else "half_t"
    flag = "true" if causal else "false"
    out: dict = {}
    for small in (False, True):
        for s in rep["kernels"].values():
            name = s["demangled"] or s["name"]
            if (elem in name and f", {flag}," in name and kernel_report.is_fp8(name) == fp8
                    and kernel_report.is_sparse(name) == sparse and kernel_report.is_small(name) == small):
                out.update({(m["heads"], m["tokens"]): (m["gbps"], m["tflops"]) for m in s.get("model", [])
                            if small or (m["heads"] if sparse else m["heads"] * m["tokens"]) > SMALL_ROWS_MAX})
    return out


def device_indices(block_table, seqlen_k, seqlen_q, topk):
    """Sparse indices on the device, as an indexer draws them: for every query token min(topk,
    seqlen_k) distinct slots of its sequence's pages in random order (-1 after them), 1% of the
    entries -1. int32 [batch, seqlen_q, topk], and topk_length = min(topk, seqlen_k) per sequence."""
    batch = block_table.shape[0]
    n = min(topk, seqlen_k)
    pos = torch.stack([torch.randperm(seqlen_k, device="cuda")[:n] for _ in range(batch * seqlen_q)])
    pos = pos.view(batch, seqlen_q, n)
    pages = torch.gather(block_table.unsqueeze(1).expand(batch, seqlen_q, -1).long(), 2, pos // PAGE_BLOCK_SIZE)
    indices = torch.full((batch, seqlen_q, topk), -1, dtype=torch.int32, device="cuda")
    indices[..., :n] = (pages * PAGE_BLOCK_SIZE + pos % PAGE_BLOCK_SIZE).to(torch.int32)
    indices[torch.rand(indices.shape, device="cuda") < 0.01] = -1
    return indices, torch.full((batch,), n, dtype=torch.int32, device="cuda")


def time_config(batch, seqlen_k, heads, seqlen_q, dtype, causal, warmup, iters, kv_dtype=None, topk=None):
    """Seconds per call, bytes moved and FLOPs of one configuration (uniform key lengths; with
    ``topk``, sparse attention over topk slots of each sequence per query token)."""
    seqlens = [seqlen_k] * batch
    # Inputs made on the device: a shuffled page table over a cache of exactly the pages used.
    pages = -(-seqlen_k // PAGE_BLOCK_SIZE)
    inputs = {
        "q": torch.randn(batch, seqlen_q, heads, HEAD_SIZE, device="cuda").to(dtype),
        "kcache": torch.randn(batch * pages, PAGE_BLOCK_SIZE, 1, HEAD_SIZE, device="cuda").to(dtype),
        "seqlens_k": torch.full((batch,), seqlen_k, dtype=torch.int32, device="cuda"),
        "block_table": torch.randperm(batch * pages, device="cuda").to(torch.int32).view(batch, pages),
    }
    if kv_dtype == torch.float8_e4m3fn:  # quantised on the CPU, as the reference's producer does
        inputs["kcache"] = to_fp8_cache(inputs["kcache"].cpu()).to("cuda")
    if topk:
        indices, topk_length = device_indices(inputs["block_table"], seqlen_k, seqlen_q, topk)
        tsm, num_splits = get_sparse_mla_metadata(indices, heads, topk_length)

        def call():
            return mha_fwd_kvcache_mla_sparse(inputs["q"], inputs["kcache"], indices, tsm, num_splits,
                                              topk_length=topk_length, softmax_scale=SCALE)
    else:
        tsm, num_splits = get_mla_metadata(inputs["seqlens_k"], seqlen_q * heads, 1)

        def call():
            return mha_fwd_kvcache_mla(inputs["q"], inputs["kcache"], inputs["seqlens_k"], inputs["block_table"],
                                       tsm, num_splits, is_causal=causal, softmax_scale=SCALE)

    for _ in range(warmup):
        call()
    start, end = torch.cuda.Event(enable_timing=True), torch.cuda.Event(enable_timing=True)
    start.record()
    for _ in range(iters):
        call()
    end.record()
    end.synchronize()
    seconds = start.elapsed_time(end) / 1e3 / iters
    if topk:
        bytes_moved, flops = sparse_traffic([min(topk, seqlen_k)] * (batch * seqlen_q), heads, dtype, kv_dtype)
    else:
        bytes_moved, flops = traffic(seqlens, seqlen_q, heads, 1, dtype, kv_dtype)
    return seconds, bytes_moved, flops


def main(argv=None) -> int:
    parser = Parser(prog="python -m vesk_mla bench", description=__doc__)
    parser.add_argument("--batch", type=int_list(1), default=[1, 16, 64, 128], help="batch sizes to sweep")
    parser.add_argument("--seqlen-k", type=int_list(0), default=[1024, 4096, 8192],
                        help="key lengths to sweep (every sequence of a configuration has the same)")
    parser.add_argument("--heads", type=int_list(1), default=[16, 128], help="query heads to sweep (one key head)")
    parser.add_argument("--seqlen-q", type=int_list(1), default=[1, 2], help="new query tokens per sequence to sweep")
    parser.add_argument("--dtype", choices=["bf16", "fp16"], default="bf16", help="query type")
    parser.add_argument("--kv-dtype", choices=["bf16", "fp16", "fp8"], default=None,
                        help="cache format: the query's type (default) or the FP8 cache")
    parser.add_argument("--causal", action="store_true", help="causal mask among the new tokens")
    parser.add_argument("--topk", type=positive, default=None,
                        help="sparse attention: every query token over this many slots of its sequence")
    parser.add_argument("--warmup", type=int, default=5, help="untimed calls before each configuration's timing")
    parser.add_argument("--iters", type=positive, default=50, help="timed calls per configuration")
    parser.add_argument("--peak-gbps", type=float, default=None, help="peak memory bandwidth (default: estimated)")
    parser.add_argument("--peak-tflops", type=float, default=None, help="peak dense TFLOPS (default: estimated)")
    try:
        args = parser.parse_args(argv)
        kv_name = args.kv_dtype or args.dtype
        if kv_name not in ("fp8", args.dtype):
            parser.error(f"--kv-dtype {kv_name} needs --dtype {kv_name}: a 16-bit cache has the query's type")
        if args.topk and args.causal:
            parser.error("--topk takes no --causal: the indices say which keys a token sees")
    except UsageError as exc:
        print(f"python -m vesk_mla bench: error: {exc}", file=sys.stderr)
        return 2
    if not hopper_available():
        print("the benchmark needs a Hopper GPU (compute capability 9.0) and the GPU module; none is present",
              file=sys.stderr)
        return 2
    dtype = {"bf16": torch.bfloat16, "fp16": torch.float16}[args.dtype]
    fp8 = kv_name == "fp8"
    kv_dtype = torch.float8_e4m3fn if fp8 else dtype
    peak_gbps, peak_tflops = _peaks(args)
    print(f"{torch.cuda.get_device_name()}: peak {peak_gbps or float('nan'):.0f} GB/s, "
          f"{peak_tflops:.0f} TFLOPS ({args.dtype}, cache {kv_name}, causal {args.causal}"
          + (f", sparse top-{args.topk}" if args.topk else "") + ")")
    model = model_figures(args.dtype, args.causal, fp8=fp8, sparse=bool(args.topk))
    print(f"{'batch':>6} {'seqlen_k':>8} {'heads':>5} {'seqlen_q':>8} {'us':>9} {'GB/s':>8} {'%peak':>6} "
          f"{'model':>6} {'TFLOPS':>7} {'%peak':>6} {'model':>6}   (model: the kernel report's per-tile "
          f"model of this build, not measured)")
    for batch in args.batch:
        for seqlen_k in args.seqlen_k:
            for heads in args.heads:
                for seqlen_q in args.seqlen_q:
                    seconds, bytes_moved, flops = time_config(batch, seqlen_k, heads, seqlen_q, dtype, args.causal,
                                                              args.warmup, args.iters, kv_dtype, args.topk)
                    gbps, tflops = bytes_moved / seconds / 1e9, flops / seconds / 1e12
                    bw_frac = f"{100 * gbps / peak_gbps:5.1f}%" if peak_gbps else "   n/a"
                    m_gbps, m_tflops = (f"{v:6.0f}" for v in model[(heads, seqlen_q)]) if (heads, seqlen_q) in model \
                        else ("   n/a", "   n/a")
                    print(f"{batch:6d} {seqlen_k:8d} {heads:5d} {seqlen_q:8d} {seconds * 1e6:9.1f} {gbps:8.1f} "
                          f"{bw_frac} {m_gbps} {tflops:7.2f} {100 * tflops / peak_tflops:5.1f}% {m_tflops}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
