"""Decode workloads shared by the main job, the benchmark and the tests: random inputs over a
shuffled paged cache, and the bytes and floating-point operations of one call."""

from __future__ import annotations

import torch

from ._config import HEAD_SIZE, HEAD_SIZE_V, PAGE_BLOCK_SIZE


def make_decode_inputs(seqlens, seqlen_q, heads, heads_k, dtype, device, seed=0, spare_pages=3):
    """Random queries and a paged cache holding every sequence in shuffled pages.

    Pages that no sequence uses and cache rows past a sequence's length are filled with NaN, so
    a kernel that reads them spoils its result.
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
    for b, (seqlen, npages) in enumerate(zip(seqlens, pages_per_seq)):
        pages = order[used : used + npages]
        used += npages
        block_table[b, :npages] = pages.to(torch.int32)
        keys = torch.randn(npages * PAGE_BLOCK_SIZE, heads_k, HEAD_SIZE, generator=gen)[:seqlen]
        kcache.view(num_blocks * PAGE_BLOCK_SIZE, heads_k, HEAD_SIZE)[
            (pages.unsqueeze(1) * PAGE_BLOCK_SIZE + torch.arange(PAGE_BLOCK_SIZE)).reshape(-1)[:seqlen]
        ] = keys.to(dtype)
    q = torch.randn(batch, seqlen_q, heads, HEAD_SIZE, generator=gen).to(dtype)
    seqlens_k = torch.tensor(seqlens, dtype=torch.int32)
    return {
        "q": q.to(device),
        "kcache": kcache.to(device),
        "seqlens_k": seqlens_k.to(device),
        "block_table": block_table.to(device),
    }


def traffic(seqlens, seqlen_q, heads, heads_k, dtype) -> tuple[int, int]:
    """(bytes moved, floating-point operations) of one call: the cache rows, q and out; QK and PV."""
    elem = torch.empty((), dtype=dtype).element_size()
    keys = sum(seqlens)
    bytes_moved = keys * heads_k * HEAD_SIZE * elem  # every cached row is read once per key head
    bytes_moved += len(seqlens) * seqlen_q * heads * (HEAD_SIZE + HEAD_SIZE_V) * elem
    flops = 2 * keys * seqlen_q * heads * (HEAD_SIZE + HEAD_SIZE_V)
    return bytes_moved, flops
