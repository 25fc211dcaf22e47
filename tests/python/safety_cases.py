"""Valid decode calls and their check against the float64 reference, shared by the safety tests."""

from __future__ import annotations

import torch

import vesk_mla
from vesk_mla.workload import make_decode_inputs

HEADS = 16
SCALE = 1 / 24  # 576 ** -0.5, the reference's default


def valid_call(seqlens=(100, 300), heads=HEADS, heads_k=1, dtype=torch.bfloat16, spare_columns=2, seed=0):
    """Keyword arguments of a valid mha_fwd_kvcache_mla call, its plan included. The block table
    has `spare_columns` unused columns (holding 0) so that longer key lengths still fit."""
    inp = make_decode_inputs(list(seqlens), 1, heads, heads_k, dtype, "cpu", seed)
    table = inp["block_table"]
    inp["block_table"] = torch.cat([table, torch.zeros(table.shape[0], spare_columns, dtype=torch.int32)], 1)
    tsm, ns = vesk_mla.get_mla_metadata(inp["seqlens_k"], heads // heads_k, heads_k)
    return dict(inp, tile_scheduler_metadata=tsm, num_splits=ns)


def call(args):
    return vesk_mla.mha_fwd_kvcache_mla(
        args["q"], args["kcache"], args["seqlens_k"], args["block_table"], args["tile_scheduler_metadata"],
        args["num_splits"], **{"softmax_scale": SCALE, **args.get("kwargs", {})},
    )


def reference(args):
    kw = {"softmax_scale": SCALE, **args.get("kwargs", {})}
    return vesk_mla.mla_decode_reference(
        args["q"], args["kcache"], args["seqlens_k"], args["block_table"],
        softmax_scale=kw.get("softmax_scale"), is_causal=kw.get("is_causal", False),
    )


def close_to_reference(args, out, lse, rows=None) -> bool:
    """Whether out and lse equal the reference (in the batch rows `rows`, default all)."""
    ref_out, ref_lse = reference(args)
    rows = list(range(out.shape[0])) if rows is None else list(rows)
    if not rows:
        return True
    o, r = out[rows].double(), ref_out[rows]
    tol = vesk_mla.output_tolerance(out.dtype, max(r.abs().max().item() if r.numel() else 1.0, 1.0))
    try:
        torch.testing.assert_close(o, r, **tol)
        torch.testing.assert_close(lse[rows].double(), ref_lse[rows], **vesk_mla.lse_tolerance())
    except AssertionError:
        return False
    return True
