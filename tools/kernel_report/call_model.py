"""Per-call figures: the scheduler's plan of a batch (from the simulated module) priced with the
per-tile model, and the assumptions every model figure is computed from."""

from __future__ import annotations

import math
import sys
from typing import List, Optional, Sequence

from . import sass_replay as replay_sass
from .machines import (
    COMBINE_BLOCKS_PER_SM, ELEM, HEAD_DIM, HEAD_DIM_V, Hardware, REPLAY_ITERATIONS, TILE_M, TILE_N,
    cache_bytes_per_token)
from .sass import PYTHON_DIR, _config


# ----------------------------------------------------------------------------------- per call


def plan(seqlens: Sequence[int], heads: int, sms: int = 132):
    """The scheduler's parts for a batch, from the simulated module's get_mla_metadata (the walk
    of the host plan): (part records, num_splits), or None without torch or the module."""
    try:
        if PYTHON_DIR not in sys.path:
            sys.path.insert(0, PYTHON_DIR)
        import torch
        import vesk_mla
    except Exception:  # noqa: BLE001  (no torch, or the package cannot load)
        return None
    if not vesk_mla.sim_module_loaded():
        return None
    # The plan of an H100 SXM: the simulated device reports `sms` multiprocessors meanwhile.
    before = vesk_mla.sim_device_properties()
    vesk_mla.set_sim_device_properties(9, 0, sms)
    try:
        tsm, ns = vesk_mla.get_mla_metadata(torch.tensor(list(seqlens), dtype=torch.int32), heads, 1)
    finally:
        vesk_mla.set_sim_device_properties(*before)
    assert tsm.shape[0] == _config.num_sm_parts(sms, heads, 1)
    return tsm.tolist(), ns.tolist()


def call_model(tile: dict, fp8: bool, batch: int, seqlen: int, heads: int, hw: Hardware = Hardware()) -> Optional[dict]:
    """One attention call (128 query heads, one token, one key head) with the real plan: per part
    the sequence starts (query tile and first key tile copied before anything overlaps them), the
    steady tiles at the modelled per-tile time and the epilogue stores; the slowest part sets the
    attention kernel; then the combine kernel, which the launcher always launches (one block per
    sequence and head: waves of blocks at the per-block cost, and the partials of the split
    sequences at the HBM rate), and the launches."""
    got = plan([seqlen] * batch, heads, hw.sms)
    if got is None:
        return None
    parts, num_splits = got
    m_blocks = math.ceil(heads / TILE_M)
    tile_bytes = TILE_N * cache_bytes_per_token(fp8)
    rate = min(hw.l2_bytes_per_clk_sm, hw.hbm_bytes_per_clk_sm * m_blocks)
    start_clk = hw.copy_latency_clk + (TILE_M * HEAD_DIM * ELEM + tile_bytes) / rate
    store = {True: TILE_M * (HEAD_DIM_V + 1) * 4, False: TILE_M * HEAD_DIM_V * ELEM + TILE_M * 4}
    tiles_total = math.ceil(seqlen / TILE_N)
    part_clk, starts = [], []
    for rec in parts:
        b0, s0, b1, s1 = rec[0], rec[1], rec[2], rec[3]
        clk, n = 0.0, 0
        for b in range(b0, b1 + 1):
            first = s0 // TILE_N if b == b0 else 0
            last = math.ceil(s1 / TILE_N) if b == b1 else tiles_total
            if last <= first:
                continue
            split = num_splits[b + 1] - num_splits[b] > 1
            clk += start_clk + (last - first) * tile["clk_per_tile"] + store[split] / hw.l2_bytes_per_clk_sm
            n += 1
        part_clk.append(clk)
        starts.append(n)
    us = 1e6 / (hw.clock_ghz * 1e9)
    attention_us = max(part_clk) * us
    mean_us = sum(part_clk) / len(part_clk) * us
    split_seqs = [b for b in range(batch) if num_splits[b + 1] - num_splits[b] > 1]
    combine_bytes = sum((num_splits[b + 1] - num_splits[b]) * heads * (HEAD_DIM_V + 1) * 4 + heads * HEAD_DIM_V * ELEM
                        for b in split_seqs)
    combine_blocks = batch * heads
    combine_waves = math.ceil(combine_blocks / (hw.sms * COMBINE_BLOCKS_PER_SM))
    combine_us = combine_bytes / (hw.hbm_tbps * 1e12) * 1e6 + combine_waves * hw.combine_block_clk * us
    total = hw.launch_us + attention_us + hw.kernel_gap_us + combine_us
    kv_bytes = batch * seqlen * cache_bytes_per_token(fp8)
    return {
        "batch": batch, "seqlen_k": seqlen, "heads": heads, "parts": len(parts), "blocks": len(parts) * m_blocks,
        "sequence_starts_per_part": {"max": max(starts), "mean": round(sum(starts) / len(starts), 2)},
        "split_sequences": len(split_seqs), "splits": num_splits[-1],
        "attention_us": round(attention_us, 2), "tail_us": round(attention_us - mean_us, 2),
        "sequence_start_us": round(start_clk * us, 3), "combine_us": round(combine_us, 2),
        "combine_blocks": combine_blocks, "combine_waves": combine_waves,
        "launch_us": hw.launch_us + hw.kernel_gap_us, "total_us": round(total, 2), "hardware": hw.name,
        "hbm_floor_us": round((kv_bytes + combine_bytes) / (hw.hbm_tbps * 1e12) * 1e6, 2),
        "tbps": round(kv_bytes / (total * 1e-6) / 1e12, 3),
    }


def model_assumptions(hw: Hardware = Hardware(), lat: "replay_sass.Latencies" = None) -> List[str]:
    lat = lat or replay_sass.Latencies()
    m = replay_sass.Machine()
    return hw.sources() + [
        "replay: one warp of each warpgroup on one scheduler (the four schedulers run the same), each issuing "
        "its key-tile loop from the SASS control codes: the stall count before its next instruction, the "
        "scoreboards it waits for and releases; at most one instruction per clock per scheduler",
        lat.describe(),
        f"MUFU {m.mufu_lanes_per_clk} lanes/clk per scheduler (16/clk per SM): a warp's MUFU holds the unit "
        f"{m.mufu_clk} clk; tensor pipe shared by both warpgroups, MMAs in issue order, each for its shape at "
        "the dense rate or its shared-memory operand reads at 128 B/clk, whichever is longer; no fill latency",
        "a cp.async group lands its tile at max(first issue + latency, the landing of the group before it) + "
        "tile bytes / min(L2 to the SM, the SM's share of HBM x the m-blocks that read the same tile): groups in "
        "flight share that rate, one after the other; named barriers join the warpgroups; a TMA load or bulk copy "
        "is a group of its own of the bytes its mbarrier's arrival expects (read from the SASS), and an mbarrier phase "
        "completes once its arrivals are in and those bytes have landed (a noinc arrival once its warp's earlier "
        "cp.async have landed)",
        "steady tile: no key masking; the rescale of the output runs (factors not 1) unless 'settled'; "
        f"period = mean of the last 4 of {REPLAY_ITERATIONS} replayed tiles",
        "figure = max(replay, HBM, L2, shared memory) per tile; useful FLOPs count only real query rows",
        "per call: the real plan of get_mla_metadata (simulated module, 132 SMs); each sequence a part starts "
        "costs the copy of the query tile and first key tile, each piece ends with its stores (float32 partials "
        "for a split sequence) at the L2 rate; the slowest part sets the kernel; the combine grid (one block per "
        "sequence and head) is always launched: its blocks in waves of SMs x blocks resident per SM at the "
        "per-block cost, plus the split sequences' partials at the HBM rate; launches as assumed above",
    ]
