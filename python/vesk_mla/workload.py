"""Decode workloads shared by the main job, the benchmark and the tests: random inputs over a
shuffled paged cache, and the bytes and floating-point operations of one call."""

from __future__ import annotations

import torch

from ._config import FP8_BYTES_PER_TOKEN, HEAD_SIZE, HEAD_SIZE_V, PAGE_BLOCK_SIZE
from .reference import quantize_fp8_rows


def to_fp8_cache(kcache: torch.Tensor) -> torch.Tensor:
    """The FP8 cache (float8_e4m3fn [num_blocks, 64, heads_k, 656]) of a bfloat16/float16 cache,
    row by row as producers write it; NaN rows become NaN codes, scales and rope."""
    rows = kcache.reshape(-1, HEAD_SIZE)
    fp8 = quantize_fp8_rows(rows[:, :HEAD_SIZE_V], rows[:, HEAD_SIZE_V:])
    return fp8.view(torch.float8_e4m3fn).reshape(*kcache.shape[:-1], FP8_BYTES_PER_TOKEN)


def make_decode_inputs(seqlens, seqlen_q, heads, heads_k, dtype, device, seed=0, spare_pages=3, kv_dtype=None):
    """Random queries and a paged cache holding every sequence in shuffled pages.

    Pages that no sequence uses and cache rows past a sequence's length are filled with NaN, so
    a kernel that reads them spoils its result. With ``kv_dtype=torch.float8_e4m3fn`` the cache
    is the FP8 cache of the same keys (``to_fp8_cache``).
    """
    gen = torch.Generator().manual_seed(seed)
    batch = len(seqlens)
    pages_per_seq = [max(1, -(-s // PAGE_BLOCK_SIZE)) for s in seqlens]
    max_pages = max(pages_per_seq)
    num_blocks = sum(pages_per_seq) + spare_pages
    kcache = torch.full((num_blocks, PAGE_BLOCK_SIZE, heads_k, HEAD_SIZE), float("nan"), dtype=dtype)
    order = torch.randperm(num_blocks, generator=gen)
    block_table = torch.zeros(batch, max_pages, dtype=torch.int32)
    used = 0
    for batch_idx, (seqlen, npages) in enumerate(zip(seqlens, pages_per_seq)):
        pages = order[used : used + npages]
        used += npages
        block_table[batch_idx, :npages] = pages.to(torch.int32)
        keys = torch.randn(npages * PAGE_BLOCK_SIZE, heads_k, HEAD_SIZE, generator=gen)[:seqlen]
        kcache.view(num_blocks * PAGE_BLOCK_SIZE, heads_k, HEAD_SIZE)[
            (pages.unsqueeze(1) * PAGE_BLOCK_SIZE + torch.arange(PAGE_BLOCK_SIZE)).reshape(-1)[:seqlen]
        ] = keys.to(dtype)
    if kv_dtype == torch.float8_e4m3fn:
        kcache = to_fp8_cache(kcache)
    q = torch.randn(batch, seqlen_q, heads, HEAD_SIZE, generator=gen).to(dtype)
    seqlens_k = torch.tensor(seqlens, dtype=torch.int32)
    return {
        "q": q.to(device),
        "kcache": kcache.to(device),
        "seqlens_k": seqlens_k.to(device),
        "block_table": block_table.to(device),
    }


def cache_bytes_per_token(dtype, kv_dtype=None) -> int:
    """Bytes of one cached token of one key head: 576 values of the query's type, or an FP8 row."""
    if kv_dtype == torch.float8_e4m3fn:
        return FP8_BYTES_PER_TOKEN
    return HEAD_SIZE * torch.empty((), dtype=dtype).element_size()


def traffic(seqlens, seqlen_q, heads, heads_k, dtype, kv_dtype=None) -> tuple[int, int]:
    """(bytes moved, floating-point operations) of one call: the cache rows, q and out; QK and PV."""
    elem = torch.empty((), dtype=dtype).element_size()
    keys = sum(seqlens)
    # Every cached row is read once per key head.
    bytes_moved = keys * heads_k * cache_bytes_per_token(dtype, kv_dtype)
    bytes_moved += len(seqlens) * seqlen_q * heads * (HEAD_SIZE + HEAD_SIZE_V) * elem
    flops = 2 * keys * seqlen_q * heads * (HEAD_SIZE + HEAD_SIZE_V)
    return bytes_moved, flops


def sequence_slots(block_table: torch.Tensor, seqlen: int, batch_idx: int) -> torch.Tensor:
    """Cache slots (page * 64 + row) of sequence batch_idx's tokens 0 .. seqlen - 1, in order."""
    pos = torch.arange(seqlen)
    return block_table[batch_idx].to(torch.int64)[pos // PAGE_BLOCK_SIZE] * PAGE_BLOCK_SIZE + pos % PAGE_BLOCK_SIZE


def draw_indices(block_table, seqlens, seqlen_q, topk, gen, negatives=0.0, negatives_at_end=0):
    """Indices as an indexer draws them: for every query token, distinct slots of its sequence's
    own tokens in random order (all of them, then -1, when the sequence is shorter than topk), a
    fraction ``negatives`` of the entries turned into -1 at random places and the last
    ``negatives_at_end`` entries -1. int32 [batch, seqlen_q, topk] on the CPU."""
    batch = len(seqlens)
    indices = torch.full((batch, seqlen_q, topk), -1, dtype=torch.int32)
    for b, seqlen in enumerate(seqlens):
        slots = sequence_slots(block_table.cpu(), seqlen, b)
        for t in range(seqlen_q):
            chosen = slots[torch.randperm(seqlen, generator=gen)[:topk]]
            indices[b, t, : chosen.numel()] = chosen.to(torch.int32)
    if negatives > 0:
        holes = torch.rand(indices.shape, generator=gen) < negatives
        indices[holes] = -1
    if negatives_at_end > 0:
        indices[..., topk - negatives_at_end :] = -1
    return indices


def make_sparse_inputs(seqlens, seqlen_q, heads, topk, dtype, device, seed=0, kv_dtype=None, negatives=0.02,
                       negatives_at_end=0):
    """The inputs of a sparse call over make_decode_inputs' cache (NaN in every row no sequence
    owns): q, kcache and indices drawn by ``draw_indices``; ``keys16`` is the 16-bit cache the FP8
    one was quantised from (or the cache itself)."""
    dense = make_decode_inputs(seqlens, seqlen_q, heads, 1, dtype, "cpu", seed=seed)
    gen = torch.Generator().manual_seed(seed + 1)
    indices = draw_indices(dense["block_table"], seqlens, seqlen_q, topk, gen, negatives, negatives_at_end)
    kcache = to_fp8_cache(dense["kcache"]) if kv_dtype == torch.float8_e4m3fn else dense["kcache"]
    return {
        "q": dense["q"].to(device),
        "kcache": kcache.to(device),
        "indices": indices.to(device),
        "keys16": dense["kcache"],
        "seqlens_k": dense["seqlens_k"],
        "block_table": dense["block_table"],
    }


def sparse_traffic(key_counts, heads, dtype, kv_dtype=None) -> tuple[int, int]:
    """(bytes moved, floating-point operations) of one sparse call whose (sequence, token) pairs
    have ``key_counts`` keys each: every gathered row counted (a row that two tokens name is read
    twice) with its 4-byte index, q and out of every pair; QK and PV."""
    elem = torch.empty((), dtype=dtype).element_size()
    keys = sum(key_counts)
    bytes_moved = keys * (cache_bytes_per_token(dtype, kv_dtype) + 4)
    bytes_moved += len(key_counts) * heads * (HEAD_SIZE + HEAD_SIZE_V) * elem
    flops = 2 * keys * heads * (HEAD_SIZE + HEAD_SIZE_V)
    return bytes_moved, flops
