"""Fake (meta) kernels and functionalization of the operators of both modules.

The two specified operator schemas mark their tensor arguments ``Tensor!`` (written in place), but neither
operator writes into them. A graph with a mutating custom operator cannot be functionalized
(and this one returns a tensor list, which automatic functionalization does not handle), so
each operator gets a Functionalize kernel that records a functional twin in
``torch.ops._vesk_mla_functional`` instead: the twin has the same arguments without ``!``, the
same fake kernel, and at run time calls the real operator. Graphs traced by ``torch.compile``
therefore hold the twins; eager calls never see them.

``append_kvcache_mla`` does write its cache (``Tensor(a!) kcache``) and returns nothing, which
PyTorch functionalizes by itself: it gets only a fake kernel.

``mha_fwd_kvcache_mla_fp8``, ``mha_fwd_kvcache_mla_sparse`` and ``merge_attention_states`` mark
nothing as written: they get only a fake kernel too. So do the ``.out`` overloads of the three
attention operators, which write only ``out`` and ``lse_out`` (``Tensor(a!)``, ``Tensor(b!)``) and
return nothing.
"""

from __future__ import annotations

import torch

from ._config import (
    FP8_BYTES_PER_TOKEN,
    GPU_NAMESPACE,
    HEAD_SIZE,
    HEAD_SIZE_V,
    MAX_BATCH_SIZE,
    MAX_SM_PARTS,
    PAGE_BLOCK_SIZE,
    QUERY_ROWS_PER_TILE,
    SIM_NAMESPACE,
    TILE_SCHEDULER_METADATA_SIZE,
    num_sm_parts,
)

FUNCTIONAL_NAMESPACE = "_vesk_mla_functional"


# Libraries stay alive as long as the process: dropping one would remove its registrations.
_libraries: list[torch.library.Library] = []
_registered: set[str] = set()


def _type_text(t) -> str:
    """Schema text of an argument type: ``Tensor?`` for an optional tensor, else the type's name."""
    if isinstance(t, torch.OptionalType):
        return _type_text(t.getElementType()) + "?"
    return str(t)


def _functional_arguments(op) -> str:
    """The argument list of a registered operator's schema without its write annotations."""
    return ", ".join(f"{_type_text(a.type)} {a.name}" for a in op._schema.arguments)


def _gpu_multi_processor_count() -> int:
    return torch.cuda.get_device_properties(torch.cuda.current_device()).multi_processor_count


def _gpu_capability():
    """(major, minor) of the current GPU, None without one (meta tensors need no GPU)."""
    return torch.cuda.get_device_capability() if torch.cuda.is_available() else None


def _sim_multi_processor_count() -> int:
    return int(getattr(torch.ops, SIM_NAMESPACE).device_properties()[2])


def _sim_capability():
    return tuple(int(x) for x in getattr(torch.ops, SIM_NAMESPACE).device_properties()[:2])


# The fake kernels make the checks of the operators that tensor metadata decides, with the same
# messages and in the same order, so that a traced call fails where the real call would. What
# they cannot see: the device each tensor must be on (the fake serves meta and fake tensors; it
# checks that all share q's or kcache's device instead) and the values of the index tensors
# (checked mode). A data pointer is taken as 16-byte aligned at its storage's start.


def _expected(condition_text: str) -> str:
    """The message of a C++ check without a message of its own."""
    return f"Expected {condition_text} to be true, but got false."


def _aligned_16(t, dims: int) -> bool:
    """The C++ aligned_16 on tensor metadata: the start and the first `dims` strides in bytes."""
    size = t.element_size()
    ok = (t.storage_offset() * size) % 16 == 0
    for d in range(dims):
        ok = ok and (t.shape[d] <= 1 or (t.stride(d) * size) % 16 == 0)
    return bool(ok)


def _value_view_of(vcache, kcache) -> bool:
    """The first head_size_v columns of kcache: same storage, start, dtype and strides. Tensors
    moved to the meta device one by one have lost their views (torch.compile's fake tensors keep
    them): for those only the dtype is compared."""
    if vcache.device.type == "meta":
        return vcache.dtype == kcache.dtype
    ok = torch._C._is_alias_of(vcache, kcache) and vcache.storage_offset() == kcache.storage_offset()
    ok = ok and vcache.dtype == kcache.dtype
    for d in range(3):
        ok = ok and (vcache.shape[d] == 1 or vcache.stride(d) == kcache.stride(d))
    return bool(ok)


def _check_devices(anchor_name, anchor, others) -> None:
    # A tensor on another device (for example the meta device beside real tensors) would make
    # the dispatcher pick the fake kernel and return uninitialised memory as the result.
    for name, t in others:
        if t is not None:
            torch._check(t.device == anchor.device,
                         lambda: f"{name} must be on {anchor_name}'s device ({anchor.device}), got {t.device}")


def _make_fake_get_mla_metadata(multi_processor_count):
    def fake_get_mla_metadata(seqlens_k, num_heads_per_head_k, num_heads_k):
        torch._check(seqlens_k.is_contiguous(), lambda: _expected("seqlens_k.is_contiguous()"))
        torch._check(seqlens_k.dtype == torch.int32, lambda: _expected("seqlens_k.dtype() == torch::kInt32"))
        torch._check(seqlens_k.dim() == 1, lambda: f"seqlens_k must have shape (batch_size), got {seqlens_k.dim()} dimensions")
        torch._check(seqlens_k.shape[0] < MAX_BATCH_SIZE,
                     lambda: f"seqlens_k must hold fewer than {MAX_BATCH_SIZE} sequences (the scheduler kernel's shared "
                     f"arrays hold the batch's {MAX_BATCH_SIZE} split counts; split larger batches into several plans "
                     f"and calls), got {seqlens_k.shape[0]}")
        torch._check(num_heads_k > 0, lambda: f"num_heads_k must be positive, got {num_heads_k}")
        torch._check(num_heads_per_head_k > 0, lambda: f"num_heads_per_head_k must be positive, got {num_heads_per_head_k}")
        sm_count = multi_processor_count()
        parts = num_sm_parts(sm_count, num_heads_per_head_k, num_heads_k)
        torch._check(parts > 0, lambda: f"no scheduler part fits: num_heads_k ({num_heads_k}) x query tiles "
                     f"({-(-num_heads_per_head_k // QUERY_ROWS_PER_TILE)}) exceeds the device's {sm_count} multiprocessors "
                     f"(the attention grid holds one block per query tile, key head and part: at most "
                     f"{QUERY_ROWS_PER_TILE * (sm_count // num_heads_k)} query rows per key head fit one call here)")
        tile_scheduler_metadata = seqlens_k.new_empty((parts, TILE_SCHEDULER_METADATA_SIZE), dtype=torch.int32)
        num_splits = seqlens_k.new_empty((seqlens_k.shape[0] + 1,), dtype=torch.int32)
        return [tile_scheduler_metadata, num_splits]

    return fake_get_mla_metadata


_FLOAT32_MAX = 3.4028234663852886e38
_INT32_MAX = 2**31 - 1


def _check_softmax_scale(softmax_scale) -> None:
    torch._check(abs(softmax_scale) <= _FLOAT32_MAX,
                 lambda: f"softmax_scale must be a finite float32 value, got {softmax_scale}")


def _check_cache_pages(kcache) -> None:
    torch._check(kcache.shape[0] <= _INT32_MAX, lambda: f"kcache must have at most {_INT32_MAX} pages "
                 f"(kcache.size(0)), got {kcache.shape[0]}")


def _fp8_row_message(kcache) -> str:
    return (f"kcache of dtype {_c10_scalar_name(kcache.dtype)} is the FP8 cache, whose rows are {FP8_BYTES_PER_TOKEN} "
            f"bytes (512 e4m3 latent values, 4 float32 group scales, 64 bfloat16 rope values), got rows of "
            f"{kcache.shape[-1]} (a 16-bit cache has q's dtype)")


def _check_output_buffer(t, name, shape, dtype, q) -> None:
    """An out= buffer as the operators check it (vesk_mla/ops/checks.h)."""
    torch._check(t.device == q.device, lambda: f"{name} must be on q's device ({q.device}), got {t.device}")
    torch._check(t.dtype == dtype, lambda: f"{name} must have dtype {_c10_scalar_name(dtype)}, got "
                 f"{_c10_scalar_name(t.dtype)}")
    torch._check(tuple(t.shape) == tuple(shape), lambda: f"{name} must have shape {_sizes_of(shape)}, got {_sizes(t)}")


def _check_output_buffers(q, out, lse_out, out_shape, lse_shape) -> None:
    _check_output_buffer(out, "out", out_shape, q.dtype, q)
    _check_output_buffer(lse_out, "lse_out", lse_shape, torch.float32, q)
    torch._check(out.stride(-1) == 1, lambda: "out must have contiguous last dimension")
    torch._check(_aligned_16(out, 3),
                 lambda: "out must start on a 16-byte boundary with strides that are multiples of 16 bytes")


def _check_plan_given(tsm, num_splits) -> None:
    torch._check(tsm is not None, lambda: "tile_scheduler_metadata is None: pass the plan that get_mla_metadata returned")
    torch._check(num_splits is not None, lambda: "num_splits is None: pass the plan that get_mla_metadata returned")


def _check_scheduler_metadata(tsm) -> None:
    """The part records' layout as the attention operators check it (vesk_mla/ops/checks.h)."""
    torch._check(tsm.dim() == 2, lambda: f"tile_scheduler_metadata must have shape (num_sm_parts, "
                 f"{TILE_SCHEDULER_METADATA_SIZE}), got {tsm.dim()} dimensions")
    torch._check(1 <= tsm.shape[0] <= MAX_SM_PARTS, lambda: f"tile_scheduler_metadata must have between 1 and "
                 f"{MAX_SM_PARTS} scheduler parts, got {tsm.shape[0]}")
    torch._check(tsm.dtype == torch.int32, lambda: "tile_scheduler_metadata must have dtype int32")
    torch._check(tsm.shape[1] == TILE_SCHEDULER_METADATA_SIZE,
                 lambda: _expected("tile_scheduler_metadata.size(1) == TileSchedulerMetaDataSize"))
    torch._check(tsm.is_contiguous(), lambda: "tile_scheduler_metadata must be contiguous")


def _check_attention(fp8, capability, q, kcache, vcache_, head_size_v, seqlens_k, block_table, softmax_scale,
                     tile_scheduler_metadata, num_splits, out=None, lse_out=None):
    """The operators' argument checks on metadata (vesk_mla/ops/attention.cpp)."""
    _check_devices("q", q, (("kcache", kcache), ("vcache", vcache_), ("seqlens_k", seqlens_k),
                            ("block_table", block_table), ("tile_scheduler_metadata", tile_scheduler_metadata),
                            ("num_splits", num_splits)))
    cap = capability()
    torch._check(cap is None or tuple(cap) == (9, 0), lambda: _expected("is_sm90"))
    vcache = kcache if vcache_ is None else vcache_
    if fp8:
        torch._check(kcache.dtype in (torch.float8_e4m3fn, torch.uint8),
                     lambda: "kcache must have dtype torch.float8_e4m3fn or torch.uint8 (the FP8 cache)")
        torch._check(q.dtype in (torch.bfloat16, torch.float16),
                     lambda: "q must have dtype torch.bfloat16 or torch.float16 (the FP8 cache is dequantised to "
                     f"q's dtype), got {_c10_scalar_name(q.dtype)}")
    else:
        torch._check(q.dtype == kcache.dtype, lambda: "query and key must have the same dtype")
    torch._check(q.dim() > 0, lambda: "q must have shape (batch_size, seqlen_q, num_heads, head_size)")
    torch._check(kcache.dim() == 4, lambda: "kcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_k)")
    torch._check(vcache.dim() == 4, lambda: "vcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_v)")
    for t in (q, kcache, vcache):
        torch._check(t.stride(-1) == 1, lambda: "Input tensor must have contiguous last dimension")
    torch._check(block_table.dtype == torch.int32, lambda: "block_table must have dtype torch.int32")
    torch._check(block_table.dim() == 2, lambda: "block_table must have shape (batch_size, max_num_blocks_per_seq), "
                 f"got {block_table.dim()} dimensions")
    torch._check(block_table.stride(-1) == 1, lambda: "block_table must have contiguous last dimension")
    torch._check(q.dim() == 4, lambda: "q must have shape (batch_size, seqlen_q, num_heads, head_size)")
    batch_size, seqlen_q, num_heads, head_size = q.shape
    torch._check(head_size % 8 == 0, lambda: "head_size should be a multiple of 8")
    torch._check(head_size_v % 32 == 0, lambda: "head_size_v should be a multiple of 32")
    _check_cache_pages(kcache)
    num_blocks, page_block_size, num_heads_k, _ = kcache.shape
    head_size_k = FP8_BYTES_PER_TOKEN if fp8 else head_size
    torch._check(batch_size > 0, lambda: "batch size must be postive")
    torch._check(num_heads_k > 0, lambda: "kcache must have at least one head (num_heads_k > 0)")
    torch._check(num_heads % num_heads_k == 0, lambda: "Number of heads in key/value must divide number of heads in query")
    if fp8:
        torch._check(kcache.shape[3] == head_size_k, lambda: _fp8_row_message(kcache))
        torch._check(head_size == HEAD_SIZE, lambda: f"q must have head size {HEAD_SIZE} (512 latent and 64 rope "
                     f"columns per head, as the cache's rows), got {head_size}")
    torch._check(tuple(kcache.shape) == (num_blocks, page_block_size, num_heads_k, head_size_k),
                 lambda: "kcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_k)")
    if vcache_ is not None:
        torch._check(tuple(vcache.shape) == (num_blocks, page_block_size, num_heads_k, head_size_v),
                     lambda: "vcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_v)")
    torch._check(tuple(block_table.shape) == (batch_size, block_table.shape[1]),
                 lambda: "block_table must have shape (batch_size, max_num_blocks_per_seq)")
    torch._check(seqlens_k.dtype == torch.int32, lambda: "seqlens_k must have dtype int32")
    torch._check(seqlens_k.is_contiguous(), lambda: "seqlens_k must be contiguous")
    torch._check(tuple(seqlens_k.shape) == (batch_size,), lambda: "seqlens_k must have shape (batch_size)")

    torch._check(page_block_size == PAGE_BLOCK_SIZE,
                 lambda: f"page_block_size (kcache.size(1)) must be {PAGE_BLOCK_SIZE}, got {page_block_size}")
    torch._check(head_size_v == HEAD_SIZE_V, lambda: f"head_size_v must be {HEAD_SIZE_V}, got {head_size_v}")
    torch._check(_value_view_of(vcache, kcache), lambda: "vcache must be a view of the first head_size_v columns of kcache")
    num_groups = num_heads // num_heads_k
    torch._check(seqlen_q * num_groups > 0, lambda: "q must have at least one query position and one head")
    folded = q.view(batch_size, seqlen_q, num_heads_k, num_groups, head_size).transpose(2, 3)
    folded = folded.reshape(batch_size, seqlen_q * num_groups, num_heads_k, head_size)
    multiples = "16 bytes" if fp8 else "8 elements"
    torch._check(_aligned_16(folded, 3) and _aligned_16(kcache, 3),
                 lambda: f"q and kcache must start on 16-byte boundaries with strides that are multiples of {multiples}")
    _check_plan_given(tile_scheduler_metadata, num_splits)
    _check_scheduler_metadata(tile_scheduler_metadata)
    torch._check(num_splits.dtype == torch.int32, lambda: "num_splits must have dtype int32")
    torch._check(num_splits.is_contiguous(), lambda: "num_splits must be contiguous")
    torch._check(num_splits.dim() == 1 and num_splits.shape[0] >= batch_size + 1,
                 lambda: "num_splits must hold at least batch_size + 1 entries")
    torch._check(head_size == HEAD_SIZE, lambda: _expected(f"head_size == {HEAD_SIZE}"))
    _check_softmax_scale(softmax_scale)
    if out is not None:
        _check_output_buffers(q, out, lse_out, (batch_size, seqlen_q, num_heads, head_size_v),
                              (batch_size, num_heads, seqlen_q))
    # After the allocations: the query types the kernels are built for.
    torch._check(q.dtype in (torch.bfloat16, torch.float16), lambda: "Unsupported tensor dtype for query")


def _attention_results(q, kcache, head_size_v):
    """Shapes, dtypes and strides of the results, computed as the operators do."""
    batch_size, seqlen_q, num_heads, _ = q.shape
    num_heads_k = kcache.shape[2]
    num_groups = num_heads // num_heads_k
    # Folded layout as allocated, unfolded as returned (a view where the strides allow).
    out = q.new_empty((batch_size, seqlen_q * num_groups, num_heads_k, head_size_v))
    lse = q.new_empty((batch_size, num_heads_k, seqlen_q * num_groups), dtype=torch.float32)
    out = out.view(batch_size, seqlen_q, num_groups, num_heads_k, head_size_v).transpose(2, 3)
    out = out.reshape(batch_size, seqlen_q, num_heads, head_size_v)
    lse = lse.view(batch_size, num_heads_k, seqlen_q, num_groups).transpose(2, 3)
    lse = lse.reshape(batch_size, num_heads, seqlen_q)
    return [out, lse]


def _make_fake_attention(capability):
    def fake_mha_fwd_kvcache_mla(
        q, kcache, vcache_, head_size_v, seqlens_k, block_table, softmax_scale, is_causal_,
        tile_scheduler_metadata, num_splits,
    ):
        _check_attention(False, capability, q, kcache, vcache_, head_size_v, seqlens_k, block_table, softmax_scale,
                         tile_scheduler_metadata, num_splits)
        return _attention_results(q, kcache, head_size_v)

    def fake_mha_fwd_kvcache_mla_fp8(
        q, kcache, head_size_v, seqlens_k, block_table, softmax_scale, is_causal, tile_scheduler_metadata, num_splits,
    ):
        _check_attention(True, capability, q, kcache, None, head_size_v, seqlens_k, block_table, softmax_scale,
                         tile_scheduler_metadata, num_splits)
        return _attention_results(q, kcache, head_size_v)

    def fake_mha_fwd_kvcache_mla_out(
        q, kcache, vcache_, head_size_v, seqlens_k, block_table, softmax_scale, is_causal_,
        tile_scheduler_metadata, num_splits, *, out, lse_out,
    ):
        _check_attention(False, capability, q, kcache, vcache_, head_size_v, seqlens_k, block_table, softmax_scale,
                         tile_scheduler_metadata, num_splits, out, lse_out)

    def fake_mha_fwd_kvcache_mla_fp8_out(
        q, kcache, head_size_v, seqlens_k, block_table, softmax_scale, is_causal, tile_scheduler_metadata, num_splits,
        *, out, lse_out,
    ):
        _check_attention(True, capability, q, kcache, None, head_size_v, seqlens_k, block_table, softmax_scale,
                         tile_scheduler_metadata, num_splits, out, lse_out)

    return (fake_mha_fwd_kvcache_mla, fake_mha_fwd_kvcache_mla_fp8, fake_mha_fwd_kvcache_mla_out,
            fake_mha_fwd_kvcache_mla_fp8_out)


def _make_fake_sparse(capability):
    def check_sparse(q, kcache, indices, topk_length, softmax_scale, tile_scheduler_metadata, num_splits):
        """The checks of vesk_mla/ops/sparse.cpp on metadata, in its order."""
        _check_devices("q", q, (("kcache", kcache), ("indices", indices),
                                ("tile_scheduler_metadata", tile_scheduler_metadata), ("num_splits", num_splits),
                                ("topk_length", topk_length)))
        cap = capability()
        torch._check(cap is None or tuple(cap) == (9, 0), lambda: _expected("is_sm90"))
        torch._check(q.dtype in (torch.bfloat16, torch.float16),
                     lambda: "q must have dtype torch.bfloat16 or torch.float16")
        torch._check(kcache.dim() == 4, lambda: "kcache must have shape (num_blocks, 64, 1, 576) or, for the FP8 "
                     "cache, (num_blocks, 64, 1, 656)")
        fp8 = kcache.dtype in (torch.float8_e4m3fn, torch.uint8)
        torch._check(fp8 or kcache.dtype == q.dtype, lambda: "kcache must have q's dtype, or dtype "
                     "torch.float8_e4m3fn or torch.uint8 (the FP8 cache)")
        torch._check(q.dim() == 4, lambda: f"q must have shape (batch_size, seqlen_q, num_heads, {HEAD_SIZE})")
        torch._check(q.stride(-1) == 1, lambda: "q must have contiguous last dimension")
        torch._check(kcache.stride(-1) == 1, lambda: "kcache must have contiguous last dimension")
        batch_size, seqlen_q, num_heads, head_size = q.shape
        torch._check(head_size == HEAD_SIZE, lambda: f"q must have head size {HEAD_SIZE}, got {head_size}")
        torch._check(batch_size > 0 and seqlen_q > 0 and num_heads > 0,
                     lambda: "q must have at least one sequence, query token and head")
        row = FP8_BYTES_PER_TOKEN if fp8 else HEAD_SIZE
        _check_cache_pages(kcache)
        if fp8:
            torch._check(kcache.shape[3] == row, lambda: _fp8_row_message(kcache))
        torch._check(tuple(kcache.shape[1:]) == (PAGE_BLOCK_SIZE, 1, row),
                     lambda: f"kcache must have shape (num_blocks, {PAGE_BLOCK_SIZE}, 1, {row}), got {_sizes(kcache)}")
        torch._check(indices.dtype == torch.int32, lambda: "indices must have dtype torch.int32")
        torch._check(indices.dim() == 3,
                     lambda: f"indices must have shape (batch_size, seqlen_q, topk), got {indices.dim()} dimensions")
        torch._check(tuple(indices.shape[:2]) == (batch_size, seqlen_q),
                     lambda: f"indices must have shape (batch_size, seqlen_q, topk) = ({batch_size}, {seqlen_q}, "
                     f"topk), got {_sizes(indices)}")
        torch._check(indices.shape[2] > 0, lambda: "indices must hold at least one entry per token (topk > 0)")
        torch._check(indices.stride(-1) == 1, lambda: "indices must have contiguous last dimension")
        if topk_length is not None:
            torch._check(topk_length.dtype == torch.int32, lambda: "topk_length must have dtype torch.int32")
            torch._check(topk_length.dim() == 1 and topk_length.shape[0] == batch_size,
                         lambda: f"topk_length must have shape (batch_size) = ({batch_size})")
            torch._check(topk_length.is_contiguous(), lambda: "topk_length must be contiguous")
        pairs = batch_size * seqlen_q
        torch._check(pairs < MAX_BATCH_SIZE, lambda: f"batch_size * seqlen_q must be below {MAX_BATCH_SIZE} (one "
                     f"plan entry per (sequence, token) pair, and a plan holds fewer than {MAX_BATCH_SIZE} entries: split "
                     f"the tokens into several calls), got {pairs}")
        torch._check(_aligned_16(q, 3) and _aligned_16(kcache, 3), lambda: "q and kcache must start on 16-byte "
                     "boundaries with strides that are multiples of 16 bytes")
        _check_plan_given(tile_scheduler_metadata, num_splits)
        _check_scheduler_metadata(tile_scheduler_metadata)
        torch._check(num_splits.dtype == torch.int32, lambda: "num_splits must have dtype int32")
        torch._check(num_splits.is_contiguous(), lambda: "num_splits must be contiguous")
        torch._check(num_splits.dim() == 1 and num_splits.shape[0] >= pairs + 1,
                     lambda: "num_splits must hold at least batch_size * seqlen_q + 1 entries (a plan over the "
                     "(sequence, token) pairs)")
        _check_softmax_scale(softmax_scale)

    def fake_mha_fwd_kvcache_mla_sparse(q, kcache, indices, topk_length, softmax_scale, tile_scheduler_metadata,
                                        num_splits):
        check_sparse(q, kcache, indices, topk_length, softmax_scale, tile_scheduler_metadata, num_splits)
        batch_size, seqlen_q, num_heads, _ = q.shape
        out = q.new_empty((batch_size, seqlen_q, num_heads, HEAD_SIZE_V))
        # Written per (sequence, token) pair, returned as [batch, heads, seqlen_q] as the operator does.
        lse = q.new_empty((batch_size, seqlen_q, num_heads), dtype=torch.float32).transpose(1, 2).contiguous()
        return [out, lse]

    def fake_mha_fwd_kvcache_mla_sparse_out(q, kcache, indices, topk_length, softmax_scale, tile_scheduler_metadata,
                                            num_splits, *, out, lse_out):
        check_sparse(q, kcache, indices, topk_length, softmax_scale, tile_scheduler_metadata, num_splits)
        batch_size, seqlen_q, num_heads, _ = q.shape
        _check_output_buffers(q, out, lse_out, (batch_size, seqlen_q, num_heads, HEAD_SIZE_V),
                              (batch_size, num_heads, seqlen_q))

    return fake_mha_fwd_kvcache_mla_sparse, fake_mha_fwd_kvcache_mla_sparse_out


def fake_merge_attention_states(out_parts, lse_parts):
    """The checks of vesk_mla/ops/merge.cpp on metadata, in its order, and the results."""
    _check_devices("out_parts", out_parts, (("lse_parts", lse_parts),))
    torch._check(out_parts.dtype in (torch.bfloat16, torch.float16, torch.float32),
                 lambda: f"out_parts must have dtype bfloat16, float16 or float32, got {_c10_name(out_parts.dtype)}")
    torch._check(2 <= out_parts.dim() <= 5 and out_parts.shape[-1] == HEAD_SIZE_V,
                 lambda: f"out_parts must have shape (num_parts, *rows, {HEAD_SIZE_V}) with at most three row "
                 f"dimensions, got {_sizes(out_parts)}")
    torch._check(out_parts.stride(-1) == 1, lambda: "out_parts must have contiguous last dimension")
    torch._check(lse_parts.dtype == torch.float32,
                 lambda: f"lse_parts must have dtype float32, got {_c10_name(lse_parts.dtype)}")
    rows = out_parts.shape[:-1]
    torch._check(tuple(lse_parts.shape) == tuple(rows),
                 lambda: f"lse_parts must have shape (num_parts, *rows) = {_sizes(out_parts[..., 0])} (out_parts' "
                 f"shape without its last dimension), got {_sizes(lse_parts)}")
    torch._check(1 <= out_parts.shape[0] <= MAX_SM_PARTS,
                 lambda: f"out_parts must hold between 1 and {MAX_SM_PARTS} parts, got {out_parts.shape[0]}")
    aligned = out_parts.storage_offset() % 4 == 0 and all(
        out_parts.shape[d] <= 1 or out_parts.stride(d) % 4 == 0 for d in range(out_parts.dim() - 1))
    torch._check(aligned, lambda: "out_parts must start on a boundary of four elements with strides that are "
                 "multiples of four elements")
    torch._check(lse_parts[0].numel() < 2**31,
                 lambda: f"merge_attention_states takes fewer than 2^31 rows, got {lse_parts[0].numel()}")
    return [torch.empty_like(out_parts[0]), torch.empty_like(lse_parts[0])]


_OVERLAP_MESSAGE = ("unsupported operation: more than one element of the written-to tensor refers to a single "
                    "memory location. Please clone() the tensor before performing the operation.")


def fake_append_kvcache_mla(kcache, latent, rope, slots):
    """Writes in place and returns nothing: the operator's checks on metadata
    (vesk_mla/ops/append.cpp)."""
    _check_devices("kcache", kcache, (("latent", latent), ("rope", rope), ("slots", slots)))
    fp8 = kcache.dtype in (torch.float8_e4m3fn, torch.uint8)
    torch._check(fp8 or kcache.dtype in (torch.bfloat16, torch.float16),
                 lambda: f"kcache must have dtype bfloat16, float16, or float8_e4m3fn/uint8 for the FP8 cache, "
                 f"got {_c10_name(kcache.dtype)}")
    row_size = FP8_BYTES_PER_TOKEN if fp8 else HEAD_SIZE
    torch._check(kcache.dim() == 4 and kcache.shape[1] == PAGE_BLOCK_SIZE and kcache.shape[2] == 1
                 and kcache.shape[3] == row_size,
                 lambda: f"kcache must have shape (num_blocks, {PAGE_BLOCK_SIZE}, 1, {row_size}) for dtype "
                 f"{_c10_name(kcache.dtype)}, got {_sizes(kcache)}")
    torch._check(kcache.stride(-1) == 1, lambda: "kcache must have contiguous last dimension")
    torch._check(torch._debug_has_internal_overlap(kcache) != 1, lambda: _OVERLAP_MESSAGE)
    torch._check(latent.dim() == 2 and latent.shape[1] == HEAD_SIZE_V,
                 lambda: f"latent must have shape (n, {HEAD_SIZE_V}), got {_sizes(latent)}")
    n = latent.shape[0]
    rope_size = HEAD_SIZE - HEAD_SIZE_V
    torch._check(rope.dim() == 2 and rope.shape[0] == n and rope.shape[1] == rope_size,
                 lambda: f"rope must have shape ({n}, {rope_size}), got {_sizes(rope)}")
    torch._check(latent.stride(-1) == 1 and rope.stride(-1) == 1,
                 lambda: "latent and rope must have contiguous last dimensions")
    if fp8:
        torch._check(latent.dtype in (torch.bfloat16, torch.float16),
                     lambda: f"latent must have dtype bfloat16 or float16 for the FP8 cache, got {_c10_name(latent.dtype)}")
    else:
        torch._check(latent.dtype == kcache.dtype, lambda: f"latent must have kcache's dtype "
                     f"({_c10_name(kcache.dtype)}), got {_c10_name(latent.dtype)}")
    torch._check(rope.dtype == latent.dtype,
                 lambda: f"rope must have latent's dtype ({_c10_name(latent.dtype)}), got {_c10_name(rope.dtype)}")
    torch._check(slots.dtype in (torch.int64, torch.int32),
                 lambda: f"slots must have dtype int64 or int32, got {_c10_name(slots.dtype)}")
    torch._check(slots.dim() == 1 and slots.shape[0] == n, lambda: f"slots must have shape ({n}), got {_sizes(slots)}")
    torch._check(slots.is_contiguous(), lambda: "slots must be contiguous")
    torch._check(_aligned_16(kcache, 3) and _aligned_16(latent, 1) and _aligned_16(rope, 1),
                 lambda: "kcache, latent and rope must start on 16-byte boundaries with row strides that are "
                 "multiples of 16 bytes")
    torch._check(n < 2**31, lambda: f"append_kvcache_mla takes fewer than 2^31 tokens, got {n}")
    return None


# Each dtype as the C++ messages print it: a tensor's dtype() (the C++ type's name) and a
# c10::ScalarType.
_C10_NAMES = {torch.bfloat16: ("c10::BFloat16", "BFloat16"), torch.float16: ("c10::Half", "Half"),
              torch.float32: ("float", "Float"), torch.float64: ("double", "Double"),
              torch.int64: ("long int", "Long"), torch.int32: ("int", "Int"), torch.uint8: ("unsigned char", "Byte"),
              torch.float8_e4m3fn: ("c10::Float8_e4m3fn", "Float8_e4m3fn"), torch.int16: ("short int", "Short"),
              torch.int8: ("signed char", "Char"), torch.bool: ("bool", "Bool")}


def _c10_name(dtype) -> str:
    return _C10_NAMES[dtype][0] if dtype in _C10_NAMES else str(dtype)


def _c10_scalar_name(dtype) -> str:
    return _C10_NAMES[dtype][1] if dtype in _C10_NAMES else str(dtype)


def _sizes(t) -> str:
    return _sizes_of(t.shape)


def _sizes_of(shape) -> str:
    return "[" + ", ".join(str(s) for s in shape) + "]"




def _register_namespace(namespace: str, tag: str, multi_processor_count, capability) -> None:
    if namespace in _registered:
        return
    fake_get_mla_metadata = _make_fake_get_mla_metadata(multi_processor_count)
    (fake_mha_fwd_kvcache_mla, fake_mha_fwd_kvcache_mla_fp8, fake_mha_fwd_kvcache_mla_out,
     fake_mha_fwd_kvcache_mla_fp8_out) = _make_fake_attention(capability)
    fake_sparse, fake_sparse_out = _make_fake_sparse(capability)
    ops = getattr(torch.ops, namespace)
    real = {"get_mla_metadata": ops.get_mla_metadata.default, "mha_fwd_kvcache_mla": ops.mha_fwd_kvcache_mla.default}
    fakes = {"get_mla_metadata": fake_get_mla_metadata, "mha_fwd_kvcache_mla": fake_mha_fwd_kvcache_mla}

    functional_lib = torch.library.Library(FUNCTIONAL_NAMESPACE, "FRAGMENT")
    impl_lib = torch.library.Library(namespace, "IMPL")
    _libraries.extend([functional_lib, impl_lib])
    for name, real_op in real.items():
        torch.library.register_fake(f"{namespace}::{name}", fakes[name], lib=impl_lib)

        twin_name = f"{tag}_{name}"
        functional_lib.define(f"{twin_name}({_functional_arguments(real_op)}) -> Tensor[]")
        functional_lib.impl(twin_name, _calling(real_op), "CompositeExplicitAutograd")
        # No autograd step of the twin's own: the real operator it calls has the Autograd kernel
        # (the modules' inference-only kernel) that handles inputs requiring grad.
        functional_lib.impl(twin_name, torch.library.fallthrough_kernel, "Autograd")
        torch.library.register_fake(f"{FUNCTIONAL_NAMESPACE}::{twin_name}", fakes[name], lib=functional_lib)
        twin = getattr(getattr(torch.ops, FUNCTIONAL_NAMESPACE), twin_name).default
        impl_lib.impl(name, _calling(twin), "Functionalize")
    # Writes nothing (no `!` in its schema): functionalization passes it through as it is.
    torch.library.register_fake(f"{namespace}::mha_fwd_kvcache_mla_fp8", fake_mha_fwd_kvcache_mla_fp8, lib=impl_lib)
    # Sparse attention marks nothing as written either.
    torch.library.register_fake(f"{namespace}::mha_fwd_kvcache_mla_sparse", fake_sparse, lib=impl_lib)
    # The out= overloads write only out and lse_out (Tensor(a!), Tensor(b!)) and return nothing:
    # torch.compile functionalizes them by itself, as it does the append operator.
    torch.library.register_fake(f"{namespace}::mha_fwd_kvcache_mla.out", fake_mha_fwd_kvcache_mla_out, lib=impl_lib)
    torch.library.register_fake(f"{namespace}::mha_fwd_kvcache_mla_fp8.out", fake_mha_fwd_kvcache_mla_fp8_out,
                                lib=impl_lib)
    torch.library.register_fake(f"{namespace}::merge_attention_states", fake_merge_attention_states, lib=impl_lib)
    torch.library.register_fake(f"{namespace}::mha_fwd_kvcache_mla_sparse.out", fake_sparse_out, lib=impl_lib)
    # The append operator really writes kcache (Tensor(a!)) and returns nothing: torch.compile
    # functionalizes it by itself, so it needs only its fake kernel.
    torch.library.register_fake(f"{namespace}::append_kvcache_mla", fake_append_kvcache_mla, lib=impl_lib)
    _registered.add(namespace)


def _calling(op):
    def kernel(*args, **kwargs):
        return op(*args, **kwargs)

    return kernel


def register(*, gpu: bool, sim: bool) -> None:
    """Registers fake kernels and functionalization for the namespaces of the loaded modules."""
    if gpu:
        _register_namespace(GPU_NAMESPACE, "gpu", _gpu_multi_processor_count, _gpu_capability)
    if sim:
        _register_namespace(SIM_NAMESPACE, "sim", _sim_multi_processor_count, _sim_capability)
