"""Context-parallel checks on this machine: N processes in a gloo group on loopback, each holding
its shard of a seeded workload's cache, run a decode step and compare the merged result with the
single-rank result of the whole cache. Used by ``python -m vesk_mla --cp N`` and the tests."""

from __future__ import annotations

import datetime
import os
import queue as queue_module
import socket
import time
import traceback
from dataclasses import dataclass, field
from typing import Optional

import torch
import torch.distributed as dist
import torch.multiprocessing as mp

from . import (
    get_mla_metadata,
    get_sparse_mla_metadata,
    lse_tolerance,
    mha_fwd_kvcache_mla,
    mha_fwd_kvcache_mla_sparse,
    output_tolerance,
)
from ._config import HEAD_SIZE_V, PAGE_BLOCK_SIZE
from .distributed import ContextParallelError, Contiguous, DecodeStep, Interleaved, head_slices, shard_cache
from .workload import make_decode_inputs


@dataclass(frozen=True)
class Case:
    """One decode step of a context-parallel check. ``layout``: ("interleaved", run) or
    ("contiguous", chunk). ``topk`` > 0: sparse, every new token over ``topk`` positions of its
    sequence. ``fault``: None or the fault to inject ("dtype", "shape", "group", "raise")."""

    name: str
    seqlens: tuple
    heads: int = 16
    seqlen_q: int = 1
    layout: tuple = ("interleaved", 1)
    dtype: torch.dtype = torch.bfloat16
    fp8: bool = False
    causal: bool = False
    topk: int = 0
    topk_length: Optional[tuple] = None
    result: str = "all"
    query: str = "whole"
    fault: Optional[str] = None
    one_rank_positions: bool = False  # sparse: every index on the positions of rank 0
    check: bool = True
    seed: int = 0


def _layout(case: Case, cp_size: int):
    kind, size = case.layout
    return Interleaved(cp_size, size) if kind == "interleaved" else Contiguous(cp_size, size)


def _positions(case: Case, layout, gen) -> torch.Tensor:
    """Sparse indices as token positions: distinct positions of each sequence per new token (-1
    past a short sequence), all on rank 0's positions for ``one_rank_positions``."""
    batch, s = len(case.seqlens), case.seqlen_q
    indices = torch.full((batch, s, case.topk), -1, dtype=torch.int32)
    for b, n in enumerate(case.seqlens):
        pool = torch.arange(n)
        if case.one_rank_positions:
            pool = pool[layout.rank_of(pool) == 0]
        for t in range(s):
            chosen = pool[torch.randperm(pool.numel(), generator=gen)[: case.topk]]
            indices[b, t, : chosen.numel()] = chosen.to(torch.int32)
    return indices


def run_case(group, case: Case) -> dict:
    """Runs one case on this rank; returns what it saw (errors as text, the largest differences)."""
    rank, cp_size = dist.get_rank(group), dist.get_world_size(group)
    kv_dtype = torch.float8_e4m3fn if case.fp8 else None
    inputs = make_decode_inputs(list(case.seqlens), case.seqlen_q, case.heads, 1, case.dtype, "cpu", seed=case.seed,
                                kv_dtype=kv_dtype)
    q, kcache, seqlens, table = inputs["q"], inputs["kcache"], inputs["seqlens_k"], inputs["block_table"]
    layout = _layout(case, cp_size + (1 if case.fault == "group" else 0))
    scale = 0.0625
    batch, s = len(case.seqlens), case.seqlen_q
    indices = topk_length = None

    # The single-rank result over the whole cache.
    if case.topk:
        gen = torch.Generator().manual_seed(case.seed + 1)
        indices = _positions(case, layout, gen)
        if case.topk_length is not None:
            topk_length = torch.tensor(case.topk_length, dtype=torch.int32)
        pages = table.long().gather(1, (indices.long().clamp(min=0) // PAGE_BLOCK_SIZE).flatten(1)).view_as(indices)
        slots = torch.where(indices >= 0, pages * PAGE_BLOCK_SIZE + indices.long() % PAGE_BLOCK_SIZE, -1)
        slots = slots.to(torch.int32).contiguous()
        tsm, ns = get_sparse_mla_metadata(slots, case.heads, topk_length)
        ref_out, ref_lse = mha_fwd_kvcache_mla_sparse(q, kcache, slots, tsm, ns, topk_length=topk_length,
                                                      softmax_scale=scale)
    else:
        tsm, ns = get_mla_metadata(seqlens, s * case.heads, 1)
        ref_out, ref_lse = mha_fwd_kvcache_mla(q, kcache, seqlens, table, tsm, ns, softmax_scale=scale,
                                               is_causal=case.causal)

    # This rank's shard: the 16-bit caches without the new tokens (the layer call appends them).
    held = seqlens if case.fp8 else (seqlens - s).clamp(min=0)
    local, cp_table = shard_cache(layout, rank % layout.cp_size, kcache, table, seqlens, held)
    latent = rope = None
    if not case.fp8:
        positions = seqlens.long().repeat_interleave(s) - s + torch.arange(s).repeat(batch)
        pages = table.long()[torch.arange(batch).repeat_interleave(s), positions // PAGE_BLOCK_SIZE]
        rows = kcache.view(-1, kcache.shape[-1])[pages * PAGE_BLOCK_SIZE + positions % PAGE_BLOCK_SIZE]
        latent, rope = rows[:, :HEAD_SIZE_V].contiguous(), rows[:, HEAD_SIZE_V:].contiguous()

    starts = head_slices(case.heads, cp_size)
    mine = slice(starts[rank], starts[rank + 1]) if cp_size <= case.heads else slice(0, 0)
    dtype = torch.float16 if case.fault == "dtype" and rank == 1 else case.dtype
    seen = {"rank": rank}
    try:
        step = DecodeStep(group, layout, seqlens, cp_table, num_heads=case.heads, seqlen_q=s, is_causal=case.causal,
                          heads=case.result, query=case.query, dtype=dtype, kv_dtype=kv_dtype, indices=indices,
                          topk_length=topk_length, check=case.check)
        q_in = q[:, :, mine].contiguous() if case.query == "slice" else q
        if case.fault == "shape" and rank == 1:
            q_in = q_in[:, :, 1:]
        cache_in = local
        if case.fault == "raise" and rank == 0:
            cache_in = local[:, : PAGE_BLOCK_SIZE // 2]  # the operators refuse it
        before = local.clone()
        try:
            # A second call for the run-to-run comparison (a failed one ends the case on its rank).
            calls = 2 if case.fault is None else 1
            outs = [step(q_in, cache_in, softmax_scale=scale, latent=latent, rope=rope) for _ in range(calls)]
        finally:
            seen["cache_unchanged"] = bool(torch.equal(before.view(torch.uint8), local.view(torch.uint8)))
    except ContextParallelError as exc:
        seen["error"] = str(exc)
        return seen
    (out, lse), (out2, lse2) = outs[0], outs[-1]
    seen["all_nan"] = bool(out.isnan().all() and lse.isnan().all())
    want_out, want_lse = (ref_out, ref_lse) if case.result == "all" else (ref_out[:, :, mine], ref_lse[:, mine])
    seen["run_to_run_equal"] = bool(torch.equal(out, out2) and torch.equal(lse.nan_to_num(), lse2.nan_to_num()))
    seen["shapes"] = (tuple(out.shape), tuple(lse.shape)) == (tuple(want_out.shape), tuple(want_lse.shape))
    value_scale = max(1.0, ref_out.float().abs().max().item())
    tol = output_tolerance(case.dtype, value_scale)
    lse_tol = lse_tolerance()
    # Two approximations of the same attention: each within the tolerance of the exact result.
    diff = (out.double() - want_out.double()).abs()
    seen["out_ok"] = bool((diff <= 2 * (tol["atol"] + tol["rtol"] * want_out.double().abs())).all())
    same_inf = torch.equal(torch.isinf(lse), torch.isinf(want_lse))
    finite = ~torch.isinf(want_lse)
    lse_diff = (lse[finite].double() - want_lse[finite].double()).abs()
    seen["lse_ok"] = bool(same_inf and (lse_diff <= 2 * (lse_tol["atol"] + lse_tol["rtol"] *
                                                         want_lse[finite].double().abs())).all())
    seen["max_out_diff"] = diff.max().item() if diff.numel() else 0.0
    seen["empty_rows"] = int(torch.isinf(lse).sum())
    return seen


def _worker(rank: int, cp_size: int, port: int, cases, results, timeout_s: float):
    os.environ.update(MASTER_ADDR="127.0.0.1", MASTER_PORT=str(port))
    torch.set_num_threads(1)
    dist.init_process_group("gloo", rank=rank, world_size=cp_size, timeout=datetime.timedelta(seconds=timeout_s))
    try:
        for case in cases:
            try:
                seen = run_case(dist.group.WORLD, case)
            except Exception:  # a fault the step did not turn into its error
                seen = {"rank": rank, "crash": traceback.format_exc()}
            results.put((case.name, seen))
    finally:
        dist.destroy_process_group()


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_group(cp_size: int, cases, timeout_s: float = 300.0, collective_timeout_s: float = 60.0) -> dict:
    """Runs ``cases`` in a gloo group of ``cp_size`` processes on loopback; returns {case name:
    [what each rank saw]}. Raises if the group does not finish within ``timeout_s``."""
    ctx = mp.get_context("spawn")
    results = ctx.Queue()
    procs = mp.start_processes(_worker, args=(cp_size, free_port(), list(cases), results, collective_timeout_s),
                               nprocs=cp_size, join=False, start_method="spawn")
    seen: dict = {}
    expected = cp_size * len(cases)
    deadline = time.monotonic() + timeout_s
    got = 0
    try:
        while got < expected:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TimeoutError(f"the group of {cp_size} did not finish within {timeout_s:.0f} s")
            try:
                name, rank_seen = results.get(timeout=min(remaining, 5.0))
            except queue_module.Empty:
                if any(p.exitcode not in (None, 0) for p in procs.processes):
                    raise RuntimeError(f"a rank of the group of {cp_size} exited early") from None
                continue
            seen.setdefault(name, []).append(rank_seen)
            got += 1
        procs.join(timeout=max(1.0, deadline - time.monotonic()))
    finally:
        for p in procs.processes:
            if p.is_alive():
                p.kill()
    for ranks in seen.values():
        ranks.sort(key=lambda r: r["rank"])
    return seen
