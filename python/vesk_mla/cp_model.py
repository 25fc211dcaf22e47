"""A model (not a measurement) of one context-parallel decode step: each GPU reads its shard of
the cache at the HBM rate and the ranks exchange their partial states over NVLink
(:mod:`vesk_mla.distributed` runs such steps). Printed by ``python -m vesk_mla --cp N`` and in the
kernel report's summary."""

from __future__ import annotations

import math

from ._config import HEAD_SIZE_V


def price_cp_step(context: int, cp_size: int, *, num_heads: int = 128, layers: int = 61, batch: int = 1,
                  dtype_bytes: int = 2, kv_bytes_per_token: int = 1152, hbm_tbps: float = 3.0,
                  link_gbps: float = 450.0, collective_us: float = 3.0) -> dict:
    """A model (not a measurement) of one decode step of one sequence of ``context`` tokens over
    ``cp_size`` GPUs: the local attention reads its shard at the HBM rate (``hbm_tbps``, 3.0 TB/s,
    what a streaming read of an H100 SXM reaches), and per layer one all-gather of the partial
    states (out and lse of every head, ``num_heads * (512 * dtype_bytes + 16)`` bytes per rank) over NVLink at ``link_gbps``
    per direction (450 GB/s for H100 NVLink 4) with a fixed ``collective_us`` per collective
    (2-5 us for a small NCCL collective inside a node; 3 assumed). The head-slice form moves
    1 / cp_size of that. Attention compute, launch gaps and the merge are left out."""
    shard = math.ceil(context / cp_size)
    attention_us = batch * shard * kv_bytes_per_token / (hbm_tbps * 1e12) * 1e6
    state_bytes = batch * num_heads * (HEAD_SIZE_V * dtype_bytes + 16)
    gather_us = collective_us + (cp_size - 1) * state_bytes / (link_gbps * 1e9) * 1e6 if cp_size > 1 else 0.0
    slice_us = collective_us + (cp_size - 1) * state_bytes / cp_size / (link_gbps * 1e9) * 1e6 if cp_size > 1 else 0.0
    return {
        "context": context, "cp_size": cp_size,
        "attention_us_per_layer": attention_us, "all_gather_us_per_layer": gather_us,
        "all_to_all_us_per_layer": slice_us,
        "step_ms_all_heads": layers * (attention_us + gather_us) / 1e3,
        "step_ms_head_slices": layers * (attention_us + slice_us) / 1e3,
    }


# The two ends of the CP step's machine (H100 SXM, NVLink 4 inside a node), as the kernel report's
# two machines: today's (HBM as a streaming read reaches it, NVLink's rate per direction, the fast
# end of a small collective's latency) and the pessimistic one (HBM as the report's pessimistic
# machine streams it, the all-gather bus bandwidth NCCL's own tests reach on eight GPUs, about
# 370 GB/s, and the slow end of a small collective's latency).
CP_MACHINES = {
    "today's": dict(hbm_tbps=3.0, link_gbps=450.0, collective_us=3.0),
    "pessimistic": dict(hbm_tbps=2.9, link_gbps=370.0, collective_us=5.0),
}


def cp_model_lines() -> list:
    """:func:`price_cp_step` for 128k and 1M-token contexts over 1 to 8 GPUs, both caches, on both
    ends of :data:`CP_MACHINES`, as report lines."""
    lines = ["Context-parallel decode step, one sequence, 128 heads, 61 layers (model, not measured), "
             "step ms all-heads form / head-slice form, today's machine | pessimistic machine:"]
    for name, m in CP_MACHINES.items():
        lines.append(f"  - {name} machine: HBM {m['hbm_tbps']} TB/s, NVLink {m['link_gbps']:.0f} GB/s per direction, "
                     f"{m['collective_us']:.0f} us per collective")
    lines.append("  - attention at the HBM rate of its shard; the query's all-gather, the merge and launch gaps left out")
    for cache, row in (("16-bit", 1152), ("FP8", 656)):
        for context in (128 * 1024, 1024 * 1024):
            cells = []
            for cp in (1, 2, 4, 8):
                today, slow = (price_cp_step(context, cp, kv_bytes_per_token=row, **CP_MACHINES[k])
                              for k in ("today's", "pessimistic"))
                cells.append(f"cp {cp} {today['step_ms_all_heads']:.2f}/{today['step_ms_head_slices']:.2f} | "
                             f"{slow['step_ms_all_heads']:.2f}/{slow['step_ms_head_slices']:.2f}")
            lines.append(f"  {cache:6s} {context // 1024:5d}k tokens: " + ";  ".join(cells) + " ms (model)")
    return lines


def print_cp_model(file=None) -> None:
    """Prints :func:`cp_model_lines`."""
    print("\n".join(cp_model_lines()), file=file)
