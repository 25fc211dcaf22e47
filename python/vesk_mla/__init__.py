"""MLA decoding attention over a paged KV cache, for Hopper GPUs and a simulated device.

Two extension modules carry the operators:

* ``_vesk_mla_rolkadenupfix`` (the GPU build, sm_90a) registers them in
  ``torch.ops._vesk_mla_rolkadenupfix`` for CUDA tensors. It loads with the CUDA build of
  PyTorch whether or not a GPU is present.
* ``_vesk_mla_rolkadenupfix_sim`` (the simulated build) registers the same operators in
  ``torch.ops._vesk_mla_rolkadenupfix_sim`` for CPU tensors, computed by the same host code and
  kernels over a simulated Hopper device.

The functions below dispatch on the tensors' device: CUDA tensors go to the GPU module, all
others to the simulated module. A decoding step is::

    tile_scheduler_metadata, num_splits = get_mla_metadata(seqlens_k, seqlen_q * heads // heads_k, heads_k)
    out, lse = mha_fwd_kvcache_mla(q, kcache, seqlens_k, block_table, tile_scheduler_metadata, num_splits,
                                   softmax_scale=softmax_scale)

``softmax_scale`` is the model's own (see :func:`mha_fwd_kvcache_mla`); ``out=`` and ``lse_out=``
take preallocated result buffers.

``mla_decode_reference`` computes the same result in float64 for checking.

Checked mode: with the environment variable ``VESK_MLA_CHECKED=1`` every call validates the
values of its index tensors on the host before launching: key lengths non-negative and within
the block table's capacity, page numbers of the used part of ``block_table`` within
``[0, num_blocks)``, and the plan equal to a fresh one of these key lengths with the part count of
this call (a plan made for another query length or head count is refused). A bad value raises a
``RuntimeError`` naming the tensor and its first bad entry. Checked mode copies the index
tensors to the host (a synchronisation on a GPU) and refuses to run under CUDA-graph capture.
``VESK_MLA_CHECKED=0`` turns it off; unset, it is on for the simulated device and off on a GPU.
The variable is read at every call.
"""

from __future__ import annotations

import importlib
from typing import Optional

import torch

from ._config import (  # noqa: F401  (re-exported)
    FP8_BYTES_PER_TOKEN,
    GPU_NAMESPACE,
    HEAD_SIZE,
    HEAD_SIZE_V,
    PAGE_BLOCK_SIZE,
    SIM_NAMESPACE,
    TILE_SCHEDULER_METADATA_SIZE,
)
from ._version import __version__  # noqa: F401  (re-exported)


def _load(name: str):
    """Imports one extension module of the package; returns (module, None) or (None, error)."""
    try:
        return importlib.import_module(f".{name}", __name__), None
    except ImportError as exc:  # not built, or a PyTorch without CUDA for the GPU module
        return None, exc


_gpu_module, _gpu_load_error = _load(GPU_NAMESPACE)
_sim_module, _sim_load_error = _load(SIM_NAMESPACE)

from . import _registrations  # noqa: E402  (fake kernels need the operators registered)
from .reference import (  # noqa: E402
    attention_score_bound,
    lse_tolerance,
    merge_reference,
    mla_decode_reference,
    mla_sparse_reference,
    output_tolerance,
    sparse_score_bound,
)

_registrations.register(gpu=_gpu_module is not None, sim=_sim_module is not None)


def gpu_module_loaded() -> bool:
    """True when the GPU extension module is loaded (it needs the CUDA build of PyTorch)."""
    return _gpu_module is not None


def sim_module_loaded() -> bool:
    """True when the simulated extension module is loaded."""
    return _sim_module is not None


def hopper_available() -> bool:
    """True when the GPU module is loaded and the current CUDA device has compute capability 9.0."""
    if _gpu_module is None or not torch.cuda.is_available():
        return False
    return torch.cuda.get_device_capability() == (9, 0)


class _Ops:
    """The operators of one namespace, resolved once (a lookup through torch.ops per call
    costs host time on every decoded token)."""

    def __init__(self, namespace: str):
        ops = getattr(torch.ops, namespace)
        self.get_mla_metadata = ops.get_mla_metadata.default
        self.mha_fwd_kvcache_mla = ops.mha_fwd_kvcache_mla.default
        self.mha_fwd_kvcache_mla_fp8 = ops.mha_fwd_kvcache_mla_fp8.default
        self.append_kvcache_mla = ops.append_kvcache_mla.default
        self.mha_fwd_kvcache_mla_sparse = ops.mha_fwd_kvcache_mla_sparse.default
        self.merge_attention_states = ops.merge_attention_states.default
        self.mha_fwd_kvcache_mla_out = ops.mha_fwd_kvcache_mla.out
        self.mha_fwd_kvcache_mla_fp8_out = ops.mha_fwd_kvcache_mla_fp8.out
        self.mha_fwd_kvcache_mla_sparse_out = ops.mha_fwd_kvcache_mla_sparse.out


_resolved_ops: dict = {}


def _ops_for(t: torch.Tensor):
    cuda = t.device.type == "cuda"
    ops = _resolved_ops.get(cuda)
    if ops is not None:
        return ops
    if cuda:
        if _gpu_module is None:
            raise RuntimeError(f"vesk_mla: the GPU module {GPU_NAMESPACE} is not loaded: {_gpu_load_error}")
        ops = _Ops(GPU_NAMESPACE)
    else:
        if _sim_module is None:
            raise RuntimeError(f"vesk_mla: the simulated module {SIM_NAMESPACE} is not loaded: {_sim_load_error}")
        ops = _Ops(SIM_NAMESPACE)
    _resolved_ops[cuda] = ops
    return ops


def get_mla_metadata(
    seqlens_k: torch.Tensor, num_heads_per_head_k: int, num_heads_k: int
) -> tuple[torch.Tensor, torch.Tensor]:
    """Plans the split-KV work of one batch.

    Args:
        seqlens_k: int32 [batch_size], contiguous: key length of every sequence.
        num_heads_per_head_k: query rows per key head in the attention call, that is the
            query length times (query heads // key heads).
        num_heads_k: number of key heads.

    Returns:
        ``(tile_scheduler_metadata, num_splits)``: int32 [num_sm_parts, 8] part records and
        int32 [batch_size + 1] split-count prefixes, on ``seqlens_k``'s device. Pass both
        unchanged to every :func:`mha_fwd_kvcache_mla` call with the same key lengths. The
        values are ready in stream order; nothing here waits for the device.

    Raises:
        RuntimeError: an argument fails a check; in checked mode (``VESK_MLA_CHECKED``) also a
            negative key length. Unchecked, a negative key length is planned as a sequence
            without keys, and the attention call reports that sequence's rows as NaN.
        TypeError: ``seqlens_k`` is not int32 (``torch.tensor`` of Python ints gives int64); the
            operator itself reports this with PyTorch's bare check text.
    """
    if seqlens_k.dtype != torch.int32:
        raise TypeError(f"seqlens_k must have dtype torch.int32, got {seqlens_k.dtype}")
    tile_scheduler_metadata, num_splits = _ops_for(seqlens_k).get_mla_metadata(
        seqlens_k, num_heads_per_head_k, num_heads_k
    )
    return tile_scheduler_metadata, num_splits


def _result_buffers(q: torch.Tensor, out, lse_out, out_shape, lse_shape):
    """The out= buffers of a call: the caller's, and the one the caller left out allocated here
    (the operators' out= forms take both)."""
    if out is None:
        out = q.new_empty(out_shape)
    if lse_out is None:
        lse_out = q.new_empty(lse_shape, dtype=torch.float32)
    return out, lse_out


def _query_shape(q: torch.Tensor):
    if q.dim() != 4:
        raise RuntimeError("q must have shape (batch_size, seqlen_q, num_heads, head_size)")
    return tuple(q.shape)


def mha_fwd_kvcache_mla(
    q: torch.Tensor,
    kcache: torch.Tensor,
    seqlens_k: torch.Tensor,
    block_table: torch.Tensor,
    tile_scheduler_metadata: torch.Tensor,
    num_splits: torch.Tensor,
    *,
    softmax_scale: float,
    is_causal: bool = False,
    head_size_v: int = HEAD_SIZE_V,
    vcache: Optional[torch.Tensor] = None,
    out: Optional[torch.Tensor] = None,
    lse_out: Optional[torch.Tensor] = None,
) -> tuple[torch.Tensor, torch.Tensor]:
    """Decoding attention of new query tokens against a paged key/value cache.

    Args:
        q: [batch_size, seqlen_q, num_heads, 576], bfloat16 or float16.
        kcache: [num_blocks, 64, num_heads_k, 576], same dtype as ``q``. The value of a cached
            token is the first ``head_size_v`` columns of its key row. Or the FP8 cache:
            [num_blocks, 64, num_heads_k, 656] of dtype ``torch.float8_e4m3fn`` (or ``torch.uint8``
            with the same bytes), rows of 512 e4m3 latent values in four groups of 128, four
            float32 group scales and 64 bfloat16 rope values (``reference.quantize_fp8_rows``
            writes them); it goes to ``mha_fwd_kvcache_mla_fp8``, which dequantises every key and
            value element once to ``q``'s dtype (``Element(float(e4m3) * scale)``, rope rounded to
            ``q``'s dtype) and then computes as for a 16-bit cache.
        seqlens_k: int32 [batch_size]: cached tokens of every sequence.
        block_table: int32 [batch_size, max_num_blocks_per_seq]: page numbers of every
            sequence, in order.
        tile_scheduler_metadata, num_splits: the plan from :func:`get_mla_metadata` for these
            key lengths, ``num_heads_per_head_k = seqlen_q * (num_heads // num_heads_k)`` and
            ``num_heads_k``.
        softmax_scale: scale of q·k before the softmax, required: the model's own, not
            ``1 / sqrt(576)``. For an MLA model it is that of the un-absorbed attention,
            ``qk_head_dim ** -0.5`` with ``qk_head_dim = qk_nope_head_dim + qk_rope_head_dim``,
            times the rope-scaling factor the model's attention applies, if any (docs/user-guide.md,
            "Shapes and conventions"). A value that is not a finite float32 is refused.
        is_causal: bottom-right aligned causal mask among the new query positions (query
            position i of n sees keys up to ``seqlens_k - n + i``); ignored when seqlen_q is 1.
        head_size_v: value head size (512).
        vcache: optional value cache; it must be the view ``kcache[..., :head_size_v]`` (None for
            the FP8 cache).
        out, lse_out: optional result buffers, [batch_size, seqlen_q, num_heads, head_size_v] of
            ``q``'s dtype (rows on 16-byte boundaries, last dimension contiguous) and float32
            [batch_size, num_heads, seqlen_q], on ``q``'s device; shape, dtype and device are
            checked before anything is written. The one left out is allocated here. The kernels
            write into them directly where their layout is the kernels' (``out`` with one key head
            or one query token; ``lse_out`` contiguous with one query token or one query head per
            key head), else through a temporary copied into them on the stream. Usable under
            CUDA-graph capture: the split accumulators are still allocated per call, through
            PyTorch's caching allocator, which is capture-safe.

    Returns:
        ``(out, softmax_lse)``: ``out`` [batch_size, seqlen_q, num_heads, head_size_v] in
        ``q``'s dtype and ``softmax_lse`` float32 [batch_size, num_heads, seqlen_q], the natural
        log-sum-exp of the scaled scores (+inf for a row without keys, whose output is zero);
        the buffers ``out`` and ``lse_out`` when given.
        The results are ready in stream order; nothing here waits for the device.

    Raises:
        RuntimeError: an argument fails a check (the message names it); in checked mode
            (``VESK_MLA_CHECKED``, see the package's description) also a bad value in
            ``seqlens_k``, ``block_table`` or the plan; a launch failure of the device.
    """
    fp8 = kcache.dtype in (torch.float8_e4m3fn, torch.uint8)
    if fp8 and vcache is not None:
        raise RuntimeError("an FP8 cache holds its own values: vcache must be None")
    if out is not None or lse_out is not None:
        batch_size, seqlen_q, num_heads, _ = _query_shape(q)
        out, lse_out = _result_buffers(q, out, lse_out, (batch_size, seqlen_q, num_heads, head_size_v),
                                       (batch_size, num_heads, seqlen_q))
        if fp8:
            _ops_for(q).mha_fwd_kvcache_mla_fp8_out(
                q, kcache, head_size_v, seqlens_k, block_table, softmax_scale, is_causal, tile_scheduler_metadata,
                num_splits, out=out, lse_out=lse_out,
            )
        else:
            _ops_for(q).mha_fwd_kvcache_mla_out(
                q, kcache, vcache, head_size_v, seqlens_k, block_table, softmax_scale, is_causal,
                tile_scheduler_metadata, num_splits, out=out, lse_out=lse_out,
            )
        return out, lse_out
    if fp8:
        out, softmax_lse = _ops_for(q).mha_fwd_kvcache_mla_fp8(
            q, kcache, head_size_v, seqlens_k, block_table, softmax_scale, is_causal, tile_scheduler_metadata,
            num_splits,
        )
        return out, softmax_lse
    out, softmax_lse = _ops_for(q).mha_fwd_kvcache_mla(
        q,
        kcache,
        vcache,
        head_size_v,
        seqlens_k,
        block_table,
        softmax_scale,
        is_causal,
        tile_scheduler_metadata,
        num_splits,
    )
    return out, softmax_lse


def sparse_key_counts(indices: torch.Tensor, topk_length: Optional[torch.Tensor] = None) -> torch.Tensor:
    """Key count of every (sequence, token) pair of a sparse call, int32 [batch * seqlen_q] on
    ``indices``' device: ``topk_length[b]`` (or topk) for each of sequence b's tokens, in order.
    The plan of :func:`mha_fwd_kvcache_mla_sparse` is :func:`get_mla_metadata` over these
    "sequences" (see :func:`get_sparse_mla_metadata`). Computed on the device; nothing waits."""
    if indices.dim() != 3:
        raise RuntimeError(f"indices must have shape (batch_size, seqlen_q, topk), got {tuple(indices.shape)}")
    batch_size, seqlen_q, topk = indices.shape
    if topk_length is None:
        return torch.full((batch_size * seqlen_q,), topk, dtype=torch.int32, device=indices.device)
    return topk_length.to(torch.int32).repeat_interleave(seqlen_q, output_size=batch_size * seqlen_q)


def get_sparse_mla_metadata(
    indices: torch.Tensor, num_heads: int, topk_length: Optional[torch.Tensor] = None
) -> tuple[torch.Tensor, torch.Tensor]:
    """Plans one sparse call: :func:`get_mla_metadata` over the (sequence, token) pairs with
    their key counts (:func:`sparse_key_counts`) and ``num_heads`` rows per pair on one key head.
    Each pair's work is its key tiles, so the scheduler balances mixed top-k lengths as it balances
    key lengths. Once per step; pass the plan to every layer's call with the same top-k lengths."""
    return get_mla_metadata(sparse_key_counts(indices, topk_length), num_heads, 1)


def mha_fwd_kvcache_mla_sparse(
    q: torch.Tensor,
    kcache: torch.Tensor,
    indices: torch.Tensor,
    tile_scheduler_metadata: torch.Tensor,
    num_splits: torch.Tensor,
    *,
    softmax_scale: float,
    topk_length: Optional[torch.Tensor] = None,
    out: Optional[torch.Tensor] = None,
    lse_out: Optional[torch.Tensor] = None,
) -> tuple[torch.Tensor, torch.Tensor]:
    """Sparse decoding attention: every query token over the cache slots it names.

    Args:
        q: [batch_size, seqlen_q, num_heads, 576], bfloat16 or float16.
        kcache: one key head, [num_blocks, 64, 1, 576] of ``q``'s dtype, or the FP8 cache
            [num_blocks, 64, 1, 656] (``torch.float8_e4m3fn`` or ``torch.uint8``). The value of a
            key is its first 512 columns.
        indices: int32 [batch_size, seqlen_q, topk], last dimension contiguous: key k of token t
            of sequence b is slot ``indices[b, t, k]`` (page ``slot // 64``, row ``slot % 64``);
            a negative entry is no key, anywhere in a row; an entry repeated in a row counts twice.
        tile_scheduler_metadata, num_splits: the plan of :func:`get_sparse_mla_metadata` (for
            these top-k lengths and ``num_heads``).
        topk_length: optional int32 [batch_size]: only the first ``topk_length[b]`` entries of
            sequence b's rows are keys (0 .. topk).
        softmax_scale: required, the model's own (see :func:`mha_fwd_kvcache_mla`).
        out, lse_out: optional result buffers as for :func:`mha_fwd_kvcache_mla` ([batch_size,
            seqlen_q, num_heads, 512] and [batch_size, num_heads, seqlen_q]); written directly
            where their layout is the kernels' (``out`` whose (sequence, token) rows one stride
            reaches; ``lse_out`` contiguous with seqlen_q 1), else through a temporary.

    Returns:
        ``(out, softmax_lse)`` as :func:`mha_fwd_kvcache_mla`: [batch_size, seqlen_q, num_heads,
        512] in ``q``'s dtype and float32 [batch_size, num_heads, seqlen_q] (+inf, output 0, for a
        token without keys). A prefill of T tokens with their own indices is batch T, seqlen_q 1.

    Raises:
        RuntimeError: an argument fails a check; in checked mode also a slot past the cache
            (``indices[b][t][k] = ... is not a slot of kcache ...``), a ``topk_length`` outside
            [0, topk] or a stale plan. Unchecked, a token whose keys name a slot past the cache,
            or a sequence whose ``topk_length`` is outside [0, topk], comes out NaN and nothing
            outside the cache is read.
    """
    if out is not None or lse_out is not None:
        batch_size, seqlen_q, num_heads, _ = _query_shape(q)
        out, lse_out = _result_buffers(q, out, lse_out, (batch_size, seqlen_q, num_heads, HEAD_SIZE_V),
                                       (batch_size, num_heads, seqlen_q))
        _ops_for(q).mha_fwd_kvcache_mla_sparse_out(
            q, kcache, indices, topk_length, softmax_scale, tile_scheduler_metadata, num_splits, out=out,
            lse_out=lse_out,
        )
        return out, lse_out
    out, softmax_lse = _ops_for(q).mha_fwd_kvcache_mla_sparse(
        q, kcache, indices, topk_length, softmax_scale, tile_scheduler_metadata, num_splits
    )
    return out, softmax_lse


def append_kvcache_mla(
    kcache: torch.Tensor, latent: torch.Tensor, rope: torch.Tensor, slots: torch.Tensor
) -> None:
    """Writes n new tokens into a paged cache, in place.

    Args:
        kcache: the cache, one key head: [num_blocks, 64, 1, 576] bfloat16 or float16, or the
            FP8 cache [num_blocks, 64, 1, 656] of ``torch.float8_e4m3fn`` (or ``torch.uint8``
            with the same bytes; see :mod:`vesk_mla.reference`). Rows must start on 16-byte
            boundaries (a contiguous cache does).
        latent: [n, 512], the first 512 key columns of every token (the value); ``kcache``'s
            dtype for a 16-bit cache, bfloat16 or float16 for the FP8 cache.
        rope: [n, 64], the last 64 key columns, of ``latent``'s dtype.
        slots: int64 or int32 [n], contiguous: token i goes to page ``slots[i] // 64``, row
            ``slots[i] % 64``. A negative slot skips its token (padding).

    The FP8 cache gets every group of 128 latent values quantised with scale = amax / 448 (1 for
    a group of zeros), codes e4m3(x / scale) rounded to nearest even and saturated, and the rope
    values as bfloat16: the bytes of :func:`vesk_mla.reference.quantize_fp8_rows`. Rows that no
    slot names are left as they were. Nothing here waits for the device.

    Raises:
        RuntimeError: an argument fails a check (the message names it); in checked mode
            (``VESK_MLA_CHECKED``) also a slot past the cache (``num_blocks * 64`` or more) or a
            slot named by two tokens. Unchecked, a slot past the cache is skipped on the device,
            and two tokens at one slot leave that row a mix of both.
    """
    _ops_for(kcache).append_kvcache_mla(kcache, latent, rope, slots)


def merge_attention_states(out_parts: torch.Tensor, lse_parts: torch.Tensor) -> tuple[torch.Tensor, torch.Tensor]:
    """Merges k partial attention states of the same rows by their log-sum-exps.

    Part i of a row is the attention output ``out_i`` over some of the row's keys and the natural
    log-sum-exp ``lse_i`` of their scaled scores (as the attention operators return them; a part
    without keys has lse +inf and output 0). The merge is the attention over all the parts' keys:
    ``out = sum_i w_i * out_i`` with ``w_i = exp(lse_i - m) / sum_j exp(lse_j - m)``, ``m`` the
    largest lse, and ``lse = m + log(sum_j exp(lse_j - m))``, in float32, the arithmetic of the
    operators' own split combine. Uses: context parallelism (each rank's state over its shard of
    the keys), chunked prompts (a chunk's state over the cache and over its own tokens).

    Args:
        out_parts: [k, *rows, 512] of bfloat16, float16 or float32, 1 <= k <= 160 parts, at most
            three row dimensions (for example [k, batch, seqlen_q, heads, 512]); any strides with
            a contiguous last dimension and strides that are multiples of four elements.
        lse_parts: float32 [k, *rows], any strides. A value of +inf (or -inf) marks an empty part:
            it has weight 0 and its output is not read.

    Returns:
        ``(out, lse)``: ``out`` [*rows, 512] of ``out_parts``' dtype and ``lse`` float32 [*rows],
        each laid out as the first part where that is dense. A row whose parts are all empty gets
        output 0 and lse +inf; a NaN lse makes its row's output and lse NaN, and a NaN output
        value of a non-empty part makes that column of its row NaN; other rows are unaffected.
        One non-empty part gives that part's row and lse exactly. Nothing here waits for the
        device.

    The attention operators return ``out`` [batch, seqlen_q, heads, 512] and ``lse`` [batch,
    heads, seqlen_q]; stack them and pass the lse with its last two dimensions swapped::

        out, lse = merge_attention_states(torch.stack(outs), torch.stack(lses).transpose(-1, -2))
        lse = lse.transpose(-1, -2)  # [batch, heads, seqlen_q], contiguous

    Raises:
        RuntimeError: an argument fails a check (the message names it).
    """
    out, lse = _ops_for(out_parts).merge_attention_states(out_parts, lse_parts)
    return out, lse


def set_sim_device_properties(major: int, minor: int, multi_processor_count: int) -> None:
    """Sets the compute capability and multiprocessor count the simulated device reports."""
    getattr(torch.ops, SIM_NAMESPACE).set_device_properties(major, minor, multi_processor_count)


def sim_device_properties() -> tuple[int, int, int]:
    """(major, minor, multiprocessor count) the simulated device reports."""
    major, minor, sms = getattr(torch.ops, SIM_NAMESPACE).device_properties()
    return major, minor, sms


__all__ = [
    "get_mla_metadata",
    "mha_fwd_kvcache_mla",
    "append_kvcache_mla",
    "merge_attention_states",
    "mla_decode_reference",
    "merge_reference",
    "mha_fwd_kvcache_mla_sparse",
    "get_sparse_mla_metadata",
    "sparse_key_counts",
    "mla_sparse_reference",
    "sparse_score_bound",
    "output_tolerance",
    "lse_tolerance",
    "attention_score_bound",
    "gpu_module_loaded",
    "sim_module_loaded",
    "hopper_available",
    "set_sim_device_properties",
    "sim_device_properties",
    "FP8_BYTES_PER_TOKEN",
    "HEAD_SIZE",
    "HEAD_SIZE_V",
    "PAGE_BLOCK_SIZE",
    "TILE_SCHEDULER_METADATA_SIZE",
    "__version__",
]
