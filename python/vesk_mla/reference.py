"""Float64 reference of paged MLA decoding attention, with the operator's conventions.

* Query head h attends with key head ``h // (num_heads // num_heads_k)`` (the operator folds the
  query heads of one key head into its rows and unfolds them afterwards).
* The keys of sequence b are tokens 0 .. seqlens_k[b] - 1 of the pages
  ``block_table[b, 0], block_table[b, 1], ...``; the value of a token is the first
  ``head_size_v`` columns of its key row (or of ``vcache`` when given).
* Causal masking is bottom-right aligned over the caller's query positions: position i of
  seqlen_q sees keys 0 .. seqlens_k - seqlen_q + i. With seqlen_q 1 it has no effect.
* ``softmax_lse`` is the natural log of sum(exp(softmax_scale * q.k)) over the visible keys; a
  row without visible keys has output 0 and log-sum-exp +inf.
"""

from __future__ import annotations

import math
from typing import Optional

import torch


def mla_decode_reference(
    q: torch.Tensor,
    kcache: torch.Tensor,
    seqlens_k: torch.Tensor,
    block_table: torch.Tensor,
    *,
    softmax_scale: Optional[float] = None,
    is_causal: bool = False,
    head_size_v: int = 512,
    vcache: Optional[torch.Tensor] = None,
) -> tuple[torch.Tensor, torch.Tensor]:
    """Computes what :func:`vesk_mla.mha_fwd_kvcache_mla` computes, in float64 on the CPU.

    Takes the same tensors (any device, any floating dtype; they are read once and converted to
    float64) and returns ``(out, softmax_lse)``: float64 [batch_size, seqlen_q, num_heads,
    head_size_v] and float64 [batch_size, num_heads, seqlen_q].
    """
    if q.dim() != 4 or kcache.dim() != 4:
        raise ValueError("q and kcache must be four-dimensional")
    batch_size, seqlen_q, num_heads, head_size = q.shape
    _, page_block_size, num_heads_k, _ = kcache.shape
    if num_heads_k == 0 or num_heads % num_heads_k != 0:
        raise ValueError("the number of key heads must divide the number of query heads")
    num_groups = num_heads // num_heads_k
    if softmax_scale is None:
        softmax_scale = 1.0 / math.sqrt(head_size)
    values = kcache if vcache is None else vcache

    q64 = q.detach().to("cpu", torch.float64)
    seqlens = seqlens_k.detach().to("cpu", torch.int64).tolist()
    pages_of = block_table.detach().to("cpu", torch.int64)
    kcache_cpu = kcache.detach().to("cpu")
    values_cpu = values.detach().to("cpu")

    out = torch.zeros(batch_size, seqlen_q, num_heads, head_size_v, dtype=torch.float64)
    lse = torch.full((batch_size, num_heads, seqlen_q), math.inf, dtype=torch.float64)
    positions = torch.arange(seqlen_q).unsqueeze(1)  # [seqlen_q, 1]
    for b in range(batch_size):
        seqlen_k = seqlens[b]
        if seqlen_k <= 0:
            continue
        pages = pages_of[b, : (seqlen_k + page_block_size - 1) // page_block_size]
        k = kcache_cpu[pages].reshape(-1, num_heads_k, head_size)[:seqlen_k].to(torch.float64)
        v = values_cpu[pages].reshape(-1, num_heads_k, values_cpu.shape[-1])[:seqlen_k, :, :head_size_v]
        v = v.to(torch.float64)
        # Query head h = key head n * num_groups + group g attends with key head n.
        qb = q64[b].reshape(seqlen_q, num_heads_k, num_groups, head_size)
        scores = torch.einsum("sngd,knd->ngsk", qb, k) * softmax_scale  # [heads_k, groups, seqlen_q, seqlen_k]
        if is_causal and seqlen_q > 1:
            keys = torch.arange(seqlen_k).unsqueeze(0)  # [1, seqlen_k]
            hidden = keys > seqlen_k - seqlen_q + positions  # [seqlen_q, seqlen_k]
            scores = scores.masked_fill(hidden, -math.inf)
        row_lse = torch.logsumexp(scores, dim=-1)  # [heads_k, groups, seqlen_q]; -inf for empty rows
        empty = torch.isneginf(row_lse)
        probs = torch.exp(scores - row_lse.masked_fill(empty, 0.0).unsqueeze(-1))
        out[b] = torch.einsum("ngsk,knd->sngd", probs, v).reshape(seqlen_q, num_heads, head_size_v)
        lse[b] = row_lse.masked_fill(empty, math.inf).reshape(num_heads, seqlen_q)
    return out, lse


def output_tolerance(dtype: torch.dtype, value_scale: float = 1.0) -> dict:
    """assert_close tolerances for ``out`` of an element type against the reference.

    The kernels round the probabilities to the element type before P·V and the result once more
    when they store it; each rounding moves a row by at most half an epsilon of the largest value
    magnitude ``value_scale``, so the two together stay within one epsilon of it.
    """
    eps = torch.finfo(dtype).eps
    return {"atol": eps * value_scale, "rtol": eps}


def lse_tolerance() -> dict:
    """assert_close tolerances for the float32 log-sum-exp against the reference.

    Scores accumulate in float32 and the exponentials and the logarithm use the hardware's
    approximations (a few units in the last place each), so allow 64 float32 epsilons.
    """
    eps = torch.finfo(torch.float32).eps
    return {"atol": 64 * eps, "rtol": 64 * eps}
