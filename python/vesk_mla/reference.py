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

FP8 cache (dtype ``torch.float8_e4m3fn``, or ``torch.uint8`` with the same bytes; last dimension
656): each token row holds its 512 latent values as e4m3 in four groups of 128 (bytes 0..511),
the four float32 group scales (bytes 512..527, value = e4m3 x scale) and the 64 rope values in
bfloat16 (bytes 528..655). :func:`quantize_fp8_rows` writes such rows, :func:`dequantize_fp8_cache`
reads them back exactly, and the reference accepts the cache directly.
"""

from __future__ import annotations

import math
from typing import Optional

import torch

from ._config import (
    FP8_BYTES_PER_TOKEN,
    FP8_E4M3_MAX,
    FP8_GROUP_SIZE,
    FP8_ROPE_OFFSET,
    FP8_SCALES_OFFSET,
    HEAD_SIZE,
    HEAD_SIZE_V,
)

_FP8_CACHE_DTYPES = (torch.float8_e4m3fn, torch.uint8)


def is_fp8_cache(kcache: torch.Tensor) -> bool:
    """True for a cache in the FP8 row format: a 1-byte dtype and rows of 656 bytes."""
    return kcache.dtype in _FP8_CACHE_DTYPES and kcache.dim() >= 1 and kcache.shape[-1] == FP8_BYTES_PER_TOKEN


def quantize_fp8_rows(latent: torch.Tensor, rope: torch.Tensor) -> torch.Tensor:
    """FP8 cache rows of n tokens, as uint8 [n, 656] on the CPU.

    ``latent`` [n, 512] and ``rope`` [n, 64] are bfloat16 or float16. Every group of 128 latent
    values gets ``scale = amax / 448`` (amax = the largest |x| of the group in float32; a group of
    zeros gets scale 1) and stores ``e4m3(x / scale)`` (float32 division, rounded to nearest even
    and saturated to +-448, so finite input never gives NaN or inf). The rope values are stored
    as bfloat16 (one rounding for a float16 input). A NaN or infinite latent value makes its
    group's scale non-finite, so that group (only) reads back non-finite. The append operator
    writes the same bytes (for finite input).
    """
    if latent.dim() != 2 or latent.shape[1] != HEAD_SIZE_V:
        raise ValueError(f"latent must have shape (n, {HEAD_SIZE_V}), got {tuple(latent.shape)}")
    n = latent.shape[0]
    rope_size = HEAD_SIZE - HEAD_SIZE_V
    if tuple(rope.shape) != (n, rope_size):
        raise ValueError(f"rope must have shape ({n}, {rope_size}), got {tuple(rope.shape)}")
    for name, t in (("latent", latent), ("rope", rope)):
        if t.dtype not in (torch.bfloat16, torch.float16):
            raise ValueError(f"{name} must be bfloat16 or float16, got {t.dtype}")
    groups = latent.detach().to("cpu", torch.float32).reshape(n, HEAD_SIZE_V // FP8_GROUP_SIZE, FP8_GROUP_SIZE)
    amax = groups.abs().amax(dim=-1, keepdim=True)
    scales = torch.where(amax == 0, torch.ones_like(amax), amax / FP8_E4M3_MAX)
    # torch's e4m3fn conversion turns values past the format's range into NaN: saturate first.
    codes = torch.clamp(groups / scales, -FP8_E4M3_MAX, FP8_E4M3_MAX).to(torch.float8_e4m3fn)
    rows = torch.empty(n, FP8_BYTES_PER_TOKEN, dtype=torch.uint8)
    rows[:, :FP8_SCALES_OFFSET] = codes.view(torch.uint8).reshape(n, HEAD_SIZE_V)
    rows[:, FP8_SCALES_OFFSET:FP8_ROPE_OFFSET] = scales.reshape(n, -1).contiguous().view(torch.uint8)
    rows[:, FP8_ROPE_OFFSET:] = rope.detach().to("cpu", torch.bfloat16).contiguous().view(torch.uint8)
    return rows


def dequantize_fp8_cache(kcache: torch.Tensor) -> torch.Tensor:
    """The keys of an FP8 cache, exactly, as float64 [..., 576] on the CPU.

    ``kcache`` is float8_e4m3fn or uint8 with last dimension 656 (any leading shape). Column c <
    512 is ``e4m3 x scale`` of its group (the product of a 4-bit and a 24-bit significand is
    exact in float64); columns 512..575 are the bfloat16 rope values. NaN bytes stay NaN in their
    own rows.
    """
    if not is_fp8_cache(kcache):
        raise ValueError(
            f"an FP8 cache is float8_e4m3fn or uint8 with last dimension {FP8_BYTES_PER_TOKEN}, "
            f"got {kcache.dtype} with shape {tuple(kcache.shape)}"
        )
    raw = kcache.detach().to("cpu").view(torch.uint8).contiguous()
    lead = raw.shape[:-1]
    codes = raw[..., :FP8_SCALES_OFFSET].contiguous().view(torch.float8_e4m3fn).to(torch.float64)
    scales = raw[..., FP8_SCALES_OFFSET:FP8_ROPE_OFFSET].contiguous().view(torch.float32).to(torch.float64)
    rope = raw[..., FP8_ROPE_OFFSET:].contiguous().view(torch.bfloat16).to(torch.float64)
    latent = codes.reshape(*lead, -1, FP8_GROUP_SIZE) * scales.unsqueeze(-1)
    return torch.cat([latent.reshape(*lead, HEAD_SIZE_V), rope], dim=-1)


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
    head_size_v] and float64 [batch_size, num_heads, seqlen_q]. An FP8 cache (see the module's
    description) is dequantised exactly; its values are then its first ``head_size_v`` columns,
    so ``vcache`` must be None.
    """
    if q.dim() != 4 or kcache.dim() != 4:
        raise ValueError("q and kcache must be four-dimensional")
    if is_fp8_cache(kcache):
        if vcache is not None:
            raise ValueError("an FP8 cache holds its own values: vcache must be None")
        kcache = dequantize_fp8_cache(kcache)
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
    for batch_idx in range(batch_size):
        seqlen_k = seqlens[batch_idx]
        if seqlen_k <= 0:
            continue
        pages = pages_of[batch_idx, : (seqlen_k + page_block_size - 1) // page_block_size]
        k = kcache_cpu[pages].reshape(-1, num_heads_k, head_size)[:seqlen_k].to(torch.float64)
        v = values_cpu[pages].reshape(-1, num_heads_k, values_cpu.shape[-1])[:seqlen_k, :, :head_size_v]
        v = v.to(torch.float64)
        # Query head h = key head n * num_groups + group g attends with key head n.
        qb = q64[batch_idx].reshape(seqlen_q, num_heads_k, num_groups, head_size)
        scores = torch.einsum("sngd,knd->ngsk", qb, k) * softmax_scale  # [heads_k, groups, seqlen_q, seqlen_k]
        if is_causal and seqlen_q > 1:
            keys = torch.arange(seqlen_k).unsqueeze(0)  # [1, seqlen_k]
            hidden = keys > seqlen_k - seqlen_q + positions  # [seqlen_q, seqlen_k]
            scores = scores.masked_fill(hidden, -math.inf)
        row_lse = torch.logsumexp(scores, dim=-1)  # [heads_k, groups, seqlen_q]; -inf for empty rows
        empty = torch.isneginf(row_lse)
        probs = torch.exp(scores - row_lse.masked_fill(empty, 0.0).unsqueeze(-1))
        out[batch_idx] = torch.einsum("ngsk,knd->sngd", probs, v).reshape(seqlen_q, num_heads, head_size_v)
        lse[batch_idx] = row_lse.masked_fill(empty, math.inf).reshape(num_heads, seqlen_q)
    return out, lse


def attention_score_bound(
    q: torch.Tensor,
    kcache: torch.Tensor,
    seqlens_k: torch.Tensor,
    block_table: torch.Tensor,
    *,
    softmax_scale: Optional[float] = None,
) -> float:
    """The largest ``softmax_scale * sum_i |q_i| |k_i|`` over every query row and every key it
    attends (each query head with its key head; keys dequantised exactly for an FP8 cache): the
    score magnitude that the FP8 cache's tolerance (:func:`output_tolerance`) scales with."""
    if softmax_scale is None:
        softmax_scale = 1.0 / math.sqrt(q.shape[-1])
    keys = dequantize_fp8_cache(kcache) if is_fp8_cache(kcache) else kcache.detach().to("cpu", torch.float64)
    batch_size, seqlen_q, num_heads, head_size = q.shape
    _, page_block_size, num_heads_k, _ = keys.shape
    num_groups = num_heads // num_heads_k
    q_abs = q.detach().to("cpu", torch.float64).abs()
    seqlens = seqlens_k.detach().to("cpu", torch.int64).tolist()
    pages_of = block_table.detach().to("cpu", torch.int64)
    bound = 0.0
    for batch_idx in range(batch_size):
        seqlen_k = seqlens[batch_idx]
        if seqlen_k <= 0:
            continue
        pages = pages_of[batch_idx, : (seqlen_k + page_block_size - 1) // page_block_size]
        k_abs = keys[pages].reshape(-1, num_heads_k, head_size)[:seqlen_k].abs()
        qb = q_abs[batch_idx].reshape(seqlen_q, num_heads_k, num_groups, head_size)
        bound = max(bound, torch.einsum("sngd,knd->ngsk", qb, k_abs).max().item())
    return abs(softmax_scale) * bound


def _fp8_key_rounding(dtype: torch.dtype) -> float:
    """Relative error of one dequantised key/value element in the query's element type: the
    float32 product e4m3 x scale (half a float32 epsilon) rounded once more to ``dtype`` (half its
    epsilon); the float32 epsilon also covers the product of the two."""
    return torch.finfo(dtype).eps / 2 + torch.finfo(torch.float32).eps


def _check_kv_dtype(dtype: torch.dtype, kv_dtype: Optional[torch.dtype], score_bound: Optional[float]) -> bool:
    """True for the FP8 cache; False for a cache of the query's element type."""
    if kv_dtype is None or kv_dtype == dtype:
        return False
    if kv_dtype not in _FP8_CACHE_DTYPES:
        raise ValueError(f"kv_dtype must be None, {dtype} or torch.float8_e4m3fn, got {kv_dtype}")
    if score_bound is None or not math.isfinite(score_bound) or score_bound < 0:
        raise ValueError(
            "the FP8 cache's tolerance grows with the score magnitude: pass score_bound="
            "attention_score_bound(q, kcache, seqlens_k, block_table, softmax_scale=...)"
        )
    return True


def output_tolerance(
    dtype: torch.dtype,
    value_scale: float = 1.0,
    kv_dtype: Optional[torch.dtype] = None,
    *,
    score_bound: Optional[float] = None,
) -> dict:
    """assert_close tolerances for ``out`` of an element type against the reference.

    The kernels round the probabilities to the element type before P·V and the result once more
    when they store it; each rounding moves a row by at most half an epsilon of the largest value
    magnitude ``value_scale``, so the two together stay within one epsilon of it.

    With the FP8 cache (``kv_dtype=torch.float8_e4m3fn`` or ``torch.uint8``) the reference reads
    the exactly dequantised keys, while the kernel rounds every dequantised key and value element
    once to the query's element type: a relative error of at most u = eps/2 (+ float32 epsilon
    for the float32 product e4m3 x scale). Hence

    * every score moves by at most d = u * score_bound, where ``score_bound`` is the largest
      ``softmax_scale * sum|q||k|`` (:func:`attention_score_bound`); the softmax weights then
      change by factors within [exp(-2d), exp(2d)], which moves the output by at most
      (exp(2d) - 1) * value_scale;
    * every value moves by at most u relative, the output by at most u * value_scale.

    The three effects compose multiplicatively: atol = value_scale * ((1 + eps)(1 + u) exp(2d) - 1).
    ``value_scale`` must bound the magnitude of the values (the first 512 key columns). The bound
    is a worst case (all rounding errors aligned), not a fit to any data.
    """
    eps = torch.finfo(dtype).eps
    if not _check_kv_dtype(dtype, kv_dtype, score_bound):
        return {"atol": eps * value_scale, "rtol": eps}
    u = _fp8_key_rounding(dtype)
    growth = (1 + eps) * (1 + u) * math.exp(2 * u * score_bound) - 1
    return {"atol": growth * value_scale, "rtol": eps}


def lse_tolerance(
    dtype: Optional[torch.dtype] = None,
    kv_dtype: Optional[torch.dtype] = None,
    *,
    score_bound: Optional[float] = None,
) -> dict:
    """assert_close tolerances for the float32 log-sum-exp against the reference.

    Scores accumulate in float32 and the exponentials and the logarithm use the hardware's
    approximations (a few units in the last place each), so allow 64 float32 epsilons. With the
    FP8 cache (``dtype`` the query's element type, ``kv_dtype`` as for :func:`output_tolerance`)
    every score moves by at most u * score_bound (see there), and so does their log-sum-exp.
    """
    eps = torch.finfo(torch.float32).eps
    if dtype is None or not _check_kv_dtype(dtype, kv_dtype, score_bound):
        return {"atol": 64 * eps, "rtol": 64 * eps}
    return {"atol": 64 * eps + _fp8_key_rounding(dtype) * score_bound, "rtol": 64 * eps}


def _gathered_keys(kcache: torch.Tensor) -> torch.Tensor:
    """Every slot's key row as float64 [num_blocks * 64, 576] (FP8 rows dequantised exactly)."""
    keys = dequantize_fp8_cache(kcache) if is_fp8_cache(kcache) else kcache.detach().to("cpu", torch.float64)
    if keys.dim() != 4 or keys.shape[2] != 1:
        raise ValueError("the sparse reference takes a cache of one key head, [num_blocks, 64, 1, row]")
    return keys.reshape(-1, keys.shape[-1])


def _sparse_key_lists(indices: torch.Tensor, topk_length: Optional[torch.Tensor]):
    """(indices as int64 [batch, seqlen_q, topk] on the CPU, key count of every sequence)."""
    idx = indices.detach().to("cpu", torch.int64)
    batch_size, _, topk = idx.shape
    if topk_length is None:
        lengths = [topk] * batch_size
    else:
        lengths = topk_length.detach().to("cpu", torch.int64).tolist()
        for b, n in enumerate(lengths):
            if not 0 <= n <= topk:
                raise ValueError(f"topk_length[{b}] = {n} is not within [0, topk = {topk}]")
    return idx, lengths


def mla_sparse_reference(
    q: torch.Tensor,
    kcache: torch.Tensor,
    indices: torch.Tensor,
    topk_length: Optional[torch.Tensor] = None,
    *,
    softmax_scale: Optional[float] = None,
) -> tuple[torch.Tensor, torch.Tensor]:
    """Computes what :func:`vesk_mla.mha_fwd_kvcache_mla_sparse` computes, in float64 on the CPU.

    Query token t of sequence b attends to the keys ``kcache`` slot ``indices[b, t, k]`` (page
    ``slot // 64``, row ``slot % 64``) for k < ``topk_length[b]`` (every k without
    ``topk_length``); a negative entry is no key, and an entry repeated in a row counts as often
    as it appears. An FP8 cache is dequantised exactly. Returns float64 ``out`` [batch, seqlen_q,
    heads, 512] and ``lse`` [batch, heads, seqlen_q]; a row without keys has output 0 and
    log-sum-exp +inf. A slot past the cache raises ``ValueError``.
    """
    if q.dim() != 4 or indices.dim() != 3:
        raise ValueError("q must be four-dimensional and indices three-dimensional")
    batch_size, seqlen_q, num_heads, head_size = q.shape
    if softmax_scale is None:
        softmax_scale = 1.0 / math.sqrt(head_size)
    keys = _gathered_keys(kcache)
    idx, lengths = _sparse_key_lists(indices, topk_length)
    keys_of, named = _named_keys(keys, idx, lengths)  # [batch, seqlen_q, topk, 576], entries that are keys
    q64 = q.detach().to("cpu", torch.float64)
    scores = torch.einsum("bshd,bskd->bshk", q64, keys_of) * softmax_scale
    scores = scores.masked_fill(~named.unsqueeze(2), -math.inf)
    row_lse = torch.logsumexp(scores, dim=-1)  # [batch, seqlen_q, heads]; -inf for a row without keys
    empty = torch.isneginf(row_lse)
    probs = torch.exp(scores - row_lse.masked_fill(empty, 0.0).unsqueeze(-1))
    out = torch.einsum("bshk,bskd->bshd", probs, keys_of[..., :HEAD_SIZE_V])
    lse = row_lse.masked_fill(empty, math.inf).transpose(1, 2).contiguous()
    return out, lse


def _named_keys(keys: torch.Tensor, idx: torch.Tensor, lengths) -> tuple[torch.Tensor, torch.Tensor]:
    """The key rows every entry names (a zero row for entries that are no key) and which entries
    are keys: non-negative and before their sequence's length. A key past the cache raises."""
    positions = torch.arange(idx.shape[2])
    named = (idx >= 0) & (positions < torch.tensor(lengths).view(-1, 1, 1))
    past = named & (idx >= keys.shape[0])
    if past.any():
        b, t, k = (int(x) for x in past.nonzero()[0])
        raise ValueError(f"indices[{b}][{t}][{k}] = {int(idx[b, t, k])} is past the cache ({keys.shape[0]} slots)")
    rows = keys[torch.where(named, idx, 0)]
    return rows.masked_fill(~named.unsqueeze(-1), 0.0), named


def sparse_score_bound(
    q: torch.Tensor,
    kcache: torch.Tensor,
    indices: torch.Tensor,
    topk_length: Optional[torch.Tensor] = None,
    *,
    softmax_scale: Optional[float] = None,
) -> float:
    """:func:`attention_score_bound` for sparse attention: the largest ``softmax_scale *
    sum_i |q_i| |k_i|`` over every query row and every key its token names."""
    if softmax_scale is None:
        softmax_scale = 1.0 / math.sqrt(q.shape[-1])
    keys_of, _ = _named_keys(_gathered_keys(kcache).abs(), *_sparse_key_lists(indices, topk_length))
    q_abs = q.detach().to("cpu", torch.float64).abs()
    products = torch.einsum("bshd,bskd->bshk", q_abs, keys_of)
    return abs(softmax_scale) * (products.max().item() if products.numel() else 0.0)


def merge_reference(out_parts: torch.Tensor, lse_parts: torch.Tensor) -> tuple[torch.Tensor, torch.Tensor]:
    """Computes what :func:`vesk_mla.merge_attention_states` computes, in float64 on the CPU.

    ``out_parts`` [k, *rows, d] and ``lse_parts`` [k, *rows]; a part with lse +inf or -inf is
    empty (weight 0, its output not read). Returns float64 ``out`` [*rows, d] = sum_i exp(lse_i -
    lse) * out_i and ``lse`` [*rows] = log(sum_i exp(lse_i)), with output 0 and lse +inf where
    every part is empty and NaN where a part's lse is NaN.
    """
    out64 = out_parts.detach().to("cpu", torch.float64)
    lse64 = lse_parts.detach().to("cpu", torch.float64)
    empty = torch.isinf(lse64)
    lse = torch.logsumexp(lse64.masked_fill(empty, -math.inf), dim=0)
    none = torch.isneginf(lse)
    weights = torch.exp(lse64 - lse.masked_fill(none, 0.0)).masked_fill(empty, 0.0)
    out = (weights.unsqueeze(-1) * out64.masked_fill(empty.unsqueeze(-1), 0.0)).sum(dim=0)
    return out, lse.masked_fill(none, math.inf)
