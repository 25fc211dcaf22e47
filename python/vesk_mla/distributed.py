"""Context-parallel decode over ``torch.distributed``: the cache of every sequence sharded by token
across the ranks of a process group, each rank attending over its shard, the partial states
exchanged and merged by their log-sum-exps (:func:`vesk_mla.merge_attention_states`).

Layouts (where global position p of a sequence lives; every rank holds its own paged cache):

* :class:`Interleaved` (``cp_size``, ``interleave`` I): p is on rank ``(p // I) % cp_size`` at
  local position ``(p // (I * cp_size)) * I + p % I``. The block table is the same on every rank:
  page j of a sequence holds, on each rank, that rank's tokens of the global positions ``[j * 64
  * cp_size, (j + 1) * 64 * cp_size)`` (I divides 64).
* :class:`Contiguous` (``cp_size``, ``chunk_size`` C, a multiple of 64): rank r < cp_size - 1
  holds positions ``[r * C, (r + 1) * C)``, the last rank everything from ``(cp_size - 1) * C``
  on. The block table is the single-GPU one (page j holds positions ``[64 j, 64 (j + 1))``) with
  page numbers of the cache of the rank that holds them; rank r uses its columns.

A decoding step (once per step, on every rank of the group)::

    step = DecodeStep(group, layout, seqlens_k, block_table, num_heads=128)
    for layer in layers:                     # one call per layer
        out, lse = step(q, kcache[layer], softmax_scale=scale, latent=new_latent, rope=new_rope)

``seqlens_k``, ``block_table`` and the optional sparse ``indices`` are the global ones, identical
on every rank; the step computes each rank's local lengths, block table, append slots of the new
tokens (the last ``seqlen_q`` positions of every sequence), sparse index maps and plans on the
device, without a host synchronisation. ``heads="all"`` gives every rank all heads (an all-gather
of the partial states, then the merge); ``heads="slice"`` gives rank r its slice of the heads (an
all-to-all by heads; slices as :func:`head_slices`). ``query="whole"`` takes every rank's query
with all heads, ``query="slice"`` this rank's head slice (all-gathered first).

Faults: the step's description (sizes, dtypes, layout, forms) is compared across ranks when the
step is made, and every rank raises the same error if one differs, if the group's size is not the
layout's, or if a rank failed its own checks. With ``check=True`` (the default) every layer call
also agrees on the ranks' local checks (the step's shapes and dtypes, and the operators' own
argument checks run on fake tensors) before anything is written into a cache, and a rank whose
attention raises still takes part in the exchange, so every rank raises; both read a few host
values (a synchronisation on GPUs, once per layer), so ``check`` defaults to the operators' checked
mode (on for the simulated device, off on GPUs). With ``check=False`` nothing is read on the
host: a failing rank sends NaN, so the rows it could not compute come out NaN on every rank, and
only that rank raises. Collectives that never complete (a rank that died) end with the process
group's own timeout (``init_process_group(timeout=...)``).
"""

from __future__ import annotations

import math
import os
from dataclasses import dataclass
from typing import Optional, Union

import torch
import torch.distributed as dist
from torch._subclasses.fake_tensor import FakeTensorMode

from . import (
    append_kvcache_mla,
    get_mla_metadata,
    merge_attention_states,
    mha_fwd_kvcache_mla,
    mha_fwd_kvcache_mla_sparse,
)
from ._config import HEAD_SIZE, HEAD_SIZE_V, PAGE_BLOCK_SIZE

__all__ = ["Interleaved", "Contiguous", "DecodeStep", "ContextParallelError", "head_slices", "local_slots",
           "shard_cache"]


class ContextParallelError(RuntimeError):
    """A context-parallel step failed on some rank; raised on every rank of the group."""


def _checked_default(device: torch.device) -> bool:
    """The operators' checked mode: VESK_MLA_CHECKED=1 or 0, else on for the simulated device."""
    value = os.environ.get("VESK_MLA_CHECKED")
    return value == "1" if value in ("0", "1") else device.type != "cuda"


def _floor_div(x: torch.Tensor, d: int) -> torch.Tensor:
    return torch.div(x, d, rounding_mode="floor")


@dataclass(frozen=True)
class Interleaved:
    """Tokens interleaved across ranks in runs of ``interleave`` tokens (see the module)."""

    cp_size: int
    interleave: int = 1

    def __post_init__(self):
        if self.cp_size < 1 or self.interleave < 1 or PAGE_BLOCK_SIZE % self.interleave:
            raise ValueError(f"Interleaved needs cp_size >= 1 and an interleave that divides {PAGE_BLOCK_SIZE}, "
                             f"got cp_size={self.cp_size}, interleave={self.interleave}")

    def rank_of(self, positions: torch.Tensor) -> torch.Tensor:
        return _floor_div(positions, self.interleave) % self.cp_size

    def local_position(self, positions: torch.Tensor) -> torch.Tensor:
        run = self.interleave * self.cp_size
        return _floor_div(positions, run) * self.interleave + positions % self.interleave

    def local_length(self, lengths: torch.Tensor, rank: int) -> torch.Tensor:
        run = self.interleave * self.cp_size
        rest = lengths % run - rank * self.interleave
        return _floor_div(lengths, run) * self.interleave + rest.clamp(0, self.interleave)

    def local_block_table(self, block_table: torch.Tensor, rank: int) -> torch.Tensor:
        return block_table


@dataclass(frozen=True)
class Contiguous:
    """Contiguous chunks of ``chunk_size`` tokens per rank, the rest on the last (see the module)."""

    cp_size: int
    chunk_size: int

    def __post_init__(self):
        if self.cp_size < 1 or self.chunk_size < 1 or self.chunk_size % PAGE_BLOCK_SIZE:
            raise ValueError(f"Contiguous needs cp_size >= 1 and a chunk_size that is a multiple of "
                             f"{PAGE_BLOCK_SIZE}, got cp_size={self.cp_size}, chunk_size={self.chunk_size}")

    def rank_of(self, positions: torch.Tensor) -> torch.Tensor:
        return _floor_div(positions, self.chunk_size).clamp(max=self.cp_size - 1)

    def local_position(self, positions: torch.Tensor) -> torch.Tensor:
        return positions - self.rank_of(positions) * self.chunk_size

    def local_length(self, lengths: torch.Tensor, rank: int) -> torch.Tensor:
        local = (lengths - rank * self.chunk_size).clamp(min=0)
        return local if rank == self.cp_size - 1 else local.clamp(max=self.chunk_size)

    def local_block_table(self, block_table: torch.Tensor, rank: int) -> torch.Tensor:
        pages = self.chunk_size // PAGE_BLOCK_SIZE
        end = block_table.shape[1] if rank == self.cp_size - 1 else (rank + 1) * pages
        local = block_table[:, rank * pages : end]
        if local.shape[1] == 0:  # no position of this rank fits the table: no keys here
            return block_table.new_zeros(block_table.shape[0], 1)
        return local.contiguous()


Layout = Union[Interleaved, Contiguous]


def local_slots(layout: Layout, rank: int, block_table: torch.Tensor, seq_idx: torch.Tensor,
                positions: torch.Tensor) -> torch.Tensor:
    """Cache slots on ``rank`` of the tokens at global ``positions`` of sequences ``seq_idx``
    (int64, same shape), -1 for a token another rank holds or a negative position: the slots of
    :func:`vesk_mla.append_kvcache_mla` (which skips negative slots) and of the sparse operator's
    indices. Computed on the device."""
    table = layout.local_block_table(block_table, rank)
    positions = positions.long()
    local = layout.local_position(positions.clamp(min=0))
    page_col = _floor_div(local, PAGE_BLOCK_SIZE)
    held = (positions >= 0) & (layout.rank_of(positions.clamp(min=0)) == rank) & (page_col < table.shape[1])
    pages = table.long()[seq_idx.long(), page_col.clamp(max=table.shape[1] - 1)]
    return torch.where(held, pages * PAGE_BLOCK_SIZE + local % PAGE_BLOCK_SIZE, -1)


def head_slices(num_heads: int, cp_size: int) -> list[int]:
    """First head of every rank's slice and the end: balanced, the first ``num_heads % cp_size``
    ranks one head more."""
    base, extra = divmod(num_heads, cp_size)
    starts = [0]
    for r in range(cp_size):
        starts.append(starts[-1] + base + (1 if r < extra else 0))
    return starts


# Exchanged row of one (sequence, token, head): the 512 output values, then the float32 lse and a
# float32 fault flag, padded to 16 bytes (the merge reads rows at strides of four elements).
_ROW = HEAD_SIZE_V + 8
_LSE_WORD = HEAD_SIZE_V // 2  # float32 index of the lse in a row of 16-bit elements
_FAULT_WORD = _LSE_WORD + 1


class DecodeStep:
    """One decoding step of a context-parallel group: made once per step on every rank, then
    called once per layer (see the module's description).

    Args:
        group: the process group of the ``layout.cp_size`` ranks (NCCL for CUDA tensors, gloo for
            CPU tensors on the simulated device).
        layout: :class:`Interleaved` or :class:`Contiguous`.
        seqlens_k: int32 [batch]: global key lengths, new tokens included.
        block_table: int32 [batch, pages]: the global block table of the layout.
        num_heads: query heads of the model (all ranks).
        seqlen_q: new tokens per sequence (the last ``seqlen_q`` positions).
        is_causal: bottom-right causal mask among the new tokens (dense only).
        heads: ``"all"`` or ``"slice"`` (the result form).
        query: ``"whole"`` or ``"slice"`` (the query form).
        dtype: the query's dtype; ``kv_dtype``: None (the query's) or ``torch.float8_e4m3fn``.
        indices: sparse attention: int32/int64 [batch, seqlen_q, topk] global token positions of
            the keys of every new token (negative: no key), as an indexer ranks them; with
            ``topk_length`` (int32 [batch]) only the first ``topk_length[b]`` entries are keys.
        cpu_group: a gloo group over the same ranks for the step's agreement (default: ``group``).
        check: agree on every layer's checks before writing (see the module); default as the
            operators' checked mode: ``VESK_MLA_CHECKED`` when it is 0 or 1, else on for CPU
            tensors (the simulated device) and off on GPUs.
    """

    def __init__(self, group, layout: Layout, seqlens_k: torch.Tensor, block_table: torch.Tensor, *,
                 num_heads: int, seqlen_q: int = 1, is_causal: bool = False, heads: str = "all",
                 query: str = "whole", dtype: torch.dtype = torch.bfloat16, kv_dtype: Optional[torch.dtype] = None,
                 indices: Optional[torch.Tensor] = None, topk_length: Optional[torch.Tensor] = None,
                 cpu_group=None, check: Optional[bool] = None):
        self.group, self.layout = group, layout
        self.cpu_group = group if cpu_group is None else cpu_group
        self.rank, self.cp_size = dist.get_rank(group), dist.get_world_size(group)
        self.num_heads, self.seqlen_q, self.heads, self.query = num_heads, seqlen_q, heads, query
        self.dtype, self.kv_dtype = dtype, kv_dtype
        self.check = _checked_default(seqlens_k.device) if check is None else check
        self.sparse = indices is not None
        self.batch = int(seqlens_k.shape[0]) if seqlens_k.dim() == 1 else -1
        description = {
            "cp_size": self.cp_size, "layout": repr(layout), "batch": self.batch, "seqlen_q": seqlen_q,
            "num_heads": num_heads, "is_causal": bool(is_causal), "heads": heads, "query": query,
            "dtype": str(dtype), "kv_dtype": str(kv_dtype),
            "block_table": tuple(block_table.shape), "sparse": None if indices is None else tuple(indices.shape),
            "topk_length": topk_length is not None,
        }
        error = None
        try:
            self._check_arguments(seqlens_k, block_table, indices, topk_length, bool(is_causal))
            self._plan(seqlens_k, block_table, bool(is_causal), indices, topk_length)
        except Exception as exc:  # every rank must take part in the agreement below
            error = f"{type(exc).__name__}: {exc}"
        self._agree("step", description, error)

    # ---------------------------------------------------------------------------- set-up

    def _check_arguments(self, seqlens_k, block_table, indices, topk_length, is_causal):
        if self.cp_size != self.layout.cp_size:
            raise ValueError(f"the group has {self.cp_size} ranks, the layout shards the cache over "
                             f"{self.layout.cp_size}")
        if self.heads not in ("all", "slice") or self.query not in ("whole", "slice"):
            raise ValueError(f"heads must be 'all' or 'slice' and query 'whole' or 'slice', got {self.heads!r}, "
                             f"{self.query!r}")
        if (self.heads == "slice" or self.query == "slice") and self.num_heads < self.cp_size:
            raise ValueError(f"head slices need at least one head per rank: {self.num_heads} heads, "
                             f"{self.cp_size} ranks")
        if seqlens_k.dim() != 1 or seqlens_k.dtype != torch.int32:
            raise ValueError(f"seqlens_k must be int32 [batch], got {seqlens_k.dtype} {tuple(seqlens_k.shape)}")
        if block_table.dim() != 2 or block_table.shape[0] != self.batch or block_table.dtype != torch.int32:
            raise ValueError(f"block_table must be int32 [batch, pages] with batch {self.batch}, got "
                             f"{block_table.dtype} {tuple(block_table.shape)}")
        if self.dtype not in (torch.bfloat16, torch.float16):
            raise ValueError(f"dtype must be bfloat16 or float16, got {self.dtype}")
        if indices is not None and (indices.dim() != 3 or tuple(indices.shape[:2]) != (self.batch, self.seqlen_q)):
            raise ValueError(f"indices must have shape (batch, seqlen_q, topk) = ({self.batch}, {self.seqlen_q}, "
                             f"topk), got {tuple(indices.shape)}")
        if topk_length is not None and (indices is None or tuple(topk_length.shape) != (self.batch,)):
            raise ValueError(f"topk_length must have shape (batch) = ({self.batch}) beside indices, got "
                             f"{tuple(topk_length.shape)}")
        if is_causal and indices is not None:
            raise ValueError("sparse attention has no causal flag: the indices say which keys a token sees")

    def _plan(self, seqlens_k, block_table, is_causal, indices, topk_length):
        layout, rank, s, batch = self.layout, self.rank, self.seqlen_q, self.batch
        device = seqlens_k.device
        table = layout.local_block_table(block_table, rank)
        starts = head_slices(self.num_heads, self.cp_size)
        self.head_starts = starts
        self.local_heads = starts[rank + 1] - starts[rank]
        # New tokens: the last seqlen_q positions of every sequence, in (sequence, token) order.
        seq_idx = torch.arange(batch, device=device).repeat_interleave(s)
        offsets = torch.arange(s, device=device).repeat(batch)
        positions = seqlens_k.long().repeat_interleave(s) - s + offsets
        self.append_slots = local_slots(layout, rank, block_table, seq_idx, positions)
        # Every new token as a sequence of its own (q [batch * s, 1, heads]) where a token sees a
        # key range of its own: causal tokens (the local keys before its own position) and sparse
        # tokens (the local entries of its own indices).
        self.per_token = self.sparse or (is_causal and s > 1)
        if self.sparse:
            idx = indices.long().reshape(batch * s, -1)
            topk = idx.shape[1]
            slots = local_slots(layout, rank, block_table, seq_idx.unsqueeze(1).expand_as(idx), idx)
            if topk_length is not None:
                counted = torch.arange(topk, device=device) < topk_length.long().repeat_interleave(s).unsqueeze(1)
                slots = torch.where(counted, slots, -1)
            # The entries this rank holds first, in their order; topk_length counts them.
            keep = slots >= 0
            place = torch.where(keep, keep.long().cumsum(1) - 1, topk)
            packed = torch.full((batch * s, topk + 1), -1, dtype=torch.long, device=device)
            packed.scatter_(1, place, slots)
            self.indices = packed[:, :topk].to(torch.int32).reshape(batch * s, 1, topk).contiguous()
            self.topk_length = keep.sum(1).to(torch.int32)
            lengths, rows = self.topk_length, self.num_heads
        elif self.per_token:
            lengths = layout.local_length(positions + 1, rank).to(torch.int32)
            self.table = table.repeat_interleave(s, dim=0)
            rows = self.num_heads
        else:
            lengths = layout.local_length(seqlens_k.long(), rank).to(torch.int32)
            self.table, rows = table, s * self.num_heads
        self.local_seqlens = lengths.contiguous()
        self.tsm, self.ns = get_mla_metadata(self.local_seqlens, rows, 1)
        if self.query == "slice":
            # Head h of the gathered, padded slices [cp * widest, ...] is at rank * widest + h - start.
            # Computed on the device from the balanced slices: the first `extra` ranks hold base + 1.
            base, extra = divmod(self.num_heads, self.cp_size)
            self.widest = base + (1 if extra else 0)
            h = torch.arange(self.num_heads, device=device)
            wide_end = extra * (base + 1)
            owner = torch.where(h < wide_end, h // (base + 1), extra + (h - wide_end) // max(base, 1))
            start = torch.where(owner < extra, owner * (base + 1), wide_end + (owner - extra) * base)
            self.query_heads = owner * self.widest + h - start

    def _agree(self, what: str, description: Optional[dict], error: Optional[str]) -> None:
        """Every rank's description and error, compared on every rank: the same error everywhere."""
        gathered = [None] * self.cp_size
        dist.all_gather_object(gathered, (description, error), group=self.cpu_group)
        failed = [f"rank {r}: {e}" for r, (_, e) in enumerate(gathered) if e is not None]
        if failed:
            raise ContextParallelError(f"context-parallel {what} failed on {len(failed)} of {self.cp_size} ranks: "
                                       + "; ".join(failed))
        if description is not None:
            differ = sorted({k for d, _ in gathered for k in d if d[k] != description[k]})
            if differ:
                detail = "; ".join(f"{k}: " + ", ".join(f"rank {r} {d[k]!r}" for r, (d, _) in enumerate(gathered))
                                   for k in differ)
                raise ContextParallelError(f"context-parallel {what} differs across ranks: {detail}")

    # ---------------------------------------------------------------------------- one layer

    def _check_layer(self, q, kcache, latent, rope):
        want = self.local_heads if self.query == "slice" else self.num_heads
        shape = (self.batch, self.seqlen_q, want, HEAD_SIZE)
        if tuple(q.shape) != shape or q.dtype != self.dtype:
            raise ValueError(f"q must be {self.dtype} {shape} (query={self.query!r}), got {q.dtype} {tuple(q.shape)}")
        fp8 = kcache.dtype in (torch.float8_e4m3fn, torch.uint8)
        if fp8 != (self.kv_dtype == torch.float8_e4m3fn) or (not fp8 and kcache.dtype != self.dtype):
            raise ValueError(f"kcache has dtype {kcache.dtype}, the step was made for kv_dtype {self.kv_dtype}")
        if (latent is None) != (rope is None):
            raise ValueError("latent and rope go together")
        if latent is not None and latent.shape[0] != self.batch * self.seqlen_q:
            raise ValueError(f"latent must hold the step's {self.batch * self.seqlen_q} new tokens, got "
                             f"{latent.shape[0]}")

    def _dry_run(self, q, kcache, latent, rope, softmax_scale):
        """The append and the attention on fake tensors: the operators' own checks (their fake
        kernels), so that a call they would refuse is refused on every rank before any write."""
        mode = FakeTensorMode()
        fake = {name: mode.from_tensor(t) for name, t in self._tensors().items()}
        fake_q = mode.from_tensor(q.new_empty(0)).new_empty(self.batch, self.seqlen_q, self.num_heads, HEAD_SIZE)
        with mode:
            fake_cache = mode.from_tensor(kcache)
            if latent is not None:
                append_kvcache_mla(fake_cache, mode.from_tensor(latent), mode.from_tensor(rope), fake["append_slots"])
            self._attend(fake_q, fake_cache, softmax_scale, fake)

    def __call__(self, q: torch.Tensor, kcache: torch.Tensor, *, softmax_scale: float,
                 latent: Optional[torch.Tensor] = None, rope: Optional[torch.Tensor] = None):
        """One layer: appends the new tokens (``latent`` [batch * seqlen_q, 512], ``rope``
        [batch * seqlen_q, 64], in (sequence, token) order) this rank holds to ``kcache``, attends
        over the local shard and exchanges and merges the partial states. Returns ``(out, lse)``
        as :func:`vesk_mla.mha_fwd_kvcache_mla` does, for all heads or this rank's slice."""
        error = None
        try:
            self._check_layer(q, kcache, latent, rope)
            if self.check:
                self._dry_run(q, kcache, latent, rope, softmax_scale)
        except Exception as exc:
            error = f"{type(exc).__name__}: {exc}"
        if self.check:
            self._agree("layer call", None, error)  # before anything is written
        failure = None
        if error is None:
            try:
                if latent is not None:
                    append_kvcache_mla(kcache, latent, rope, self.append_slots)
                out, lse = self._attend(self._gather_query(q), kcache, softmax_scale, self._tensors())
            except Exception as exc:
                failure = exc
        else:
            failure = ValueError(error)
        if failure is not None:  # still take part in the exchange: NaN partial states
            device = q.device
            out = torch.zeros(self.batch, self.seqlen_q, self.num_heads, HEAD_SIZE_V, dtype=self.dtype, device=device)
            lse = torch.full((self.batch, self.num_heads, self.seqlen_q), math.nan, device=device)
        merged_out, merged_lse, faults = self._exchange(out, lse, failure is not None)
        if failure is not None:
            raise ContextParallelError(f"context-parallel layer call failed on rank {self.rank}: {failure}") from failure
        if self.check and bool(faults.any()):
            ranks = faults.nonzero().flatten().tolist()
            raise ContextParallelError(f"context-parallel layer call failed on rank(s) {ranks} (see their error)")
        return merged_out, merged_lse

    def _gather_query(self, q):
        if self.query == "whole":
            return q
        b, s, h, d = q.shape
        send = q.new_zeros(self.widest, b, s, d)
        send[:h] = q.permute(2, 0, 1, 3)
        recv = q.new_empty(self.cp_size * self.widest, b, s, d)
        dist.all_gather_into_tensor(recv.view(torch.uint8), send.view(torch.uint8), group=self.group)
        return recv.index_select(0, self.query_heads).permute(1, 2, 0, 3).contiguous()

    def _tensors(self) -> dict:
        """The step's tensors that the layer calls read."""
        names = ("append_slots", "local_seqlens", "tsm", "ns") + (("indices", "topk_length") if self.sparse else ("table",))
        return {n: getattr(self, n) for n in names}

    def _attend(self, q, kcache, softmax_scale, t: dict):
        b, s, h, d = q.shape
        tsm, ns = t["tsm"], t["ns"]
        if self.sparse:
            out, lse = mha_fwd_kvcache_mla_sparse(q.reshape(b * s, 1, h, d), kcache, t["indices"], tsm, ns,
                                                  topk_length=t["topk_length"], softmax_scale=softmax_scale)
        elif self.per_token:
            out, lse = mha_fwd_kvcache_mla(q.reshape(b * s, 1, h, d), kcache, t["local_seqlens"], t["table"], tsm, ns,
                                           softmax_scale=softmax_scale)
        else:
            return mha_fwd_kvcache_mla(q, kcache, t["local_seqlens"], t["table"], tsm, ns,
                                       softmax_scale=softmax_scale)
        return out.reshape(b, s, h, HEAD_SIZE_V), lse.reshape(b, s, h).transpose(1, 2)

    def _exchange(self, out, lse, failed: bool):
        """Exchanges the partial states (one collective) and merges them; returns the merged out,
        lse [batch, heads, seqlen_q] and every rank's fault flag."""
        b, s, h, _ = out.shape
        cp = self.cp_size
        rows = (b, s, h) if self.heads == "all" else (h, b, s)
        send = out.new_empty(*rows, _ROW)
        words = send.view(torch.float32)
        if self.heads == "all":
            send[..., :HEAD_SIZE_V] = out
            words[..., _LSE_WORD] = lse.transpose(1, 2)
        else:
            send[..., :HEAD_SIZE_V] = out.permute(2, 0, 1, 3)
            words[..., _LSE_WORD] = lse.permute(1, 0, 2)
        words[..., _FAULT_WORD] = 1.0 if failed else 0.0
        if self.heads == "all":
            recv = out.new_empty(cp * b, s, h, _ROW)
            dist.all_gather_into_tensor(recv.view(torch.uint8), send.view(torch.uint8), group=self.group)
            parts = recv.view(cp, b, s, h, _ROW)
        else:
            mine = self.local_heads
            sizes = [self.head_starts[r + 1] - self.head_starts[r] for r in range(cp)]
            recv = out.new_empty(cp * mine, b, s, _ROW)
            dist.all_to_all_single(recv.view(torch.uint8), send.view(torch.uint8), output_split_sizes=[mine] * cp,
                                   input_split_sizes=sizes, group=self.group)
            parts = recv.view(cp, mine, b, s, _ROW).permute(0, 2, 3, 1, 4)
        part_words = parts.view(torch.float32)
        merged_out, merged_lse = merge_attention_states(parts[..., :HEAD_SIZE_V], part_words[..., _LSE_WORD])
        faults = part_words[..., _FAULT_WORD].flatten(1).amax(1) != 0
        return merged_out, merged_lse.transpose(1, 2).contiguous(), faults


def shard_cache(layout: Layout, rank: int, kcache: torch.Tensor, block_table: torch.Tensor,
                seqlens_k: torch.Tensor, held: Optional[torch.Tensor] = None) -> tuple[torch.Tensor, torch.Tensor]:
    """Rank ``rank``'s cache and the layout's global block table for the tokens of a single-GPU
    cache (``kcache`` with its 64-token ``block_table``): token p of sequence b goes to its rank's
    page of the layout; pages are numbered ``b * pages + j`` on every rank, other rows are NaN.
    ``held`` (int [batch], default ``seqlens_k``) copies only the first ``held[b]`` tokens. For
    tests and the main job (built on the host)."""
    seqlens = seqlens_k.cpu().long()
    held = seqlens if held is None else held.cpu().long()
    batch = seqlens.shape[0]
    longest = int(seqlens.max()) if batch else 0
    if isinstance(layout, Interleaved):
        local_longest = int(layout.local_length(torch.tensor([longest]), 0)[0])
        pages = max(1, -(-local_longest // PAGE_BLOCK_SIZE))
    else:
        pages = max(1, -(-longest // PAGE_BLOCK_SIZE))
    table = (torch.arange(batch).unsqueeze(1) * pages + torch.arange(pages)).to(torch.int32)
    local = torch.full((batch * pages, *kcache.shape[1:]), math.nan, dtype=torch.float32).to(kcache.dtype)
    if kcache.dtype in (torch.float8_e4m3fn, torch.uint8):
        local = torch.zeros((batch * pages, *kcache.shape[1:]), dtype=kcache.dtype)
    flat_src = kcache.cpu().reshape(-1, kcache.shape[-1])
    flat_dst = local.view(-1, kcache.shape[-1])
    src_table = block_table.cpu().long()
    for b in range(batch):
        positions = torch.arange(int(held[b]))
        slots = local_slots(layout, rank, table, torch.full_like(positions, b), positions)
        mine = slots >= 0
        src = src_table[b, positions // PAGE_BLOCK_SIZE] * PAGE_BLOCK_SIZE + positions % PAGE_BLOCK_SIZE
        flat_dst[slots[mine]] = flat_src[src[mine]]
    return local.to(kcache.device), table.to(block_table.device)
