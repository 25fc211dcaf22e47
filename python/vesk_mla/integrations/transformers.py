"""transformers' latent-attention models decoding through vesk_mla over a paged latent cache.

::

    from transformers import AutoModelForCausalLM
    from vesk_mla.integrations import transformers as vesk_transformers

    model = AutoModelForCausalLM.from_pretrained(...)       # bfloat16 weights
    vesk_transformers.enable(model, kv_dtype="bf16")        # or "fp8" (656-byte rows)
    model.generate(input_ids, attention_mask=mask, max_new_tokens=32)   # unchanged

:func:`enable` finds the latent-attention modules by structure: a module with a ``kv_b_proj``
linear layer whose config gives ``kv_lora_rank``, ``qk_rope_head_dim``, ``qk_nope_head_dim`` and
``v_head_dim``, and with the model's own softmax scale in ``scaling``. The model's own forward of
such a module still computes the query (with its LoRA and norm), the normalised latent, the rope
and, where the module has one, the indexer's top-k. Three of its steps are replaced:

* ``cache.update`` writes the latent (512) and the rotated rope key (64) of every new token into
  the pages of a :class:`LatentCache` layer (``append_kvcache_mla``: the 16-bit row or the FP8
  656-byte row); padding tokens are not written;
* ``expand_kv``, the per-head up-projection of keys and values, is skipped;
* the attention function absorbs the key up-projection into the query (``q_nope @ W_UK`` gives a
  512-wide latent query, with the rope part 576), runs ``mha_fwd_kvcache_mla`` over the pages
  (causal; prompts in chunks of as many tokens as one call takes) or, for a layer with top-k
  indices, ``mha_fwd_kvcache_mla_sparse`` over the cache slots of the selected tokens, with the
  module's own ``scaling``, and multiplies the latent output by ``W_UV``; the model's ``o_proj``
  follows.

Which tokens are padding comes from the 2D ``attention_mask`` of each call of the model given to
:func:`enable` (a forward hook hands it to the cache); a call of a submodule with a
:class:`LatentCache` and no such call around it counts every token as real. With any other cache
(a plain ``model(...)`` call builds a ``DynamicCache``) the module runs the model's own path
unchanged. ``generate()`` gets a :class:`LatentCache` by itself after
:func:`enable`; one can also be passed as ``cache=handle.new_cache()``.

Continuous batching (``generate_batch``) runs the model's own path after :func:`enable` (same
tokens). Its paged cache does have a latent allocator (one 576-element row per token), but that
allocator is chosen by a fixed rule inside ``PagedAttentionCache._create_allocator``, offers no
block table (``supports_block_table = False``), gathers every cached latent of every request at
every step for the model's ``expand_kv``, interleaves the layers of a group page by page in one
tensor, and stores rows of a torch dtype (no 656-byte FP8 rows): there is no extension point for
a kernel over its pages.
"""

from __future__ import annotations

import copy
import math
import sys
from typing import Optional

import torch
from torch import nn

import vesk_mla
from vesk_mla import FP8_BYTES_PER_TOKEN, HEAD_SIZE, HEAD_SIZE_V, PAGE_BLOCK_SIZE

try:
    import transformers
    from transformers import AttentionInterface
    from transformers.cache_utils import CacheLayerMixin, DynamicCache, DynamicCompressedLayer
    from transformers.modeling_utils import ALL_ATTENTION_FUNCTIONS
except ImportError as exc:  # pragma: no cover - the message is the point
    raise ImportError(
        "vesk_mla.integrations.transformers needs transformers (pip install 'vesk_mla[transformers]')"
    ) from exc

#: The transformers release line this integration was built and tested against.
BUILT_FOR_TRANSFORMERS = "5.27"
ROPE_HEAD_SIZE = HEAD_SIZE - HEAD_SIZE_V
ATTENTION_NAME = "vesk_mla_latent"
_KV_DTYPES = {"bf16": torch.bfloat16, "fp16": torch.float16, "fp8": torch.float8_e4m3fn}
_GEOMETRY = ("kv_lora_rank", "qk_rope_head_dim", "qk_nope_head_dim", "v_head_dim")


def check_transformers_version(version: Optional[str] = None) -> None:
    """Raises RuntimeError unless ``version`` (default: the installed one) is of the release line
    this integration was built for: it reaches into the models' attention modules and cache API,
    which change between releases."""
    version = transformers.__version__ if version is None else version
    if ".".join(version.split(".")[:2]) != BUILT_FOR_TRANSFORMERS:
        raise RuntimeError(
            f"vesk_mla.integrations.transformers was built for transformers {BUILT_FOR_TRANSFORMERS}.x, "
            f"found {version}: install the version pinned in requirements.txt"
        )


def find_latent_attention(model: nn.Module) -> list[nn.Module]:
    """The latent-attention modules of ``model``, found by structure: a ``kv_b_proj`` linear layer,
    a ``layer_idx`` and a config with the four head sizes of latent attention."""
    found = []
    for module in model.modules():
        config = getattr(module, "config", None)
        if not isinstance(getattr(module, "kv_b_proj", None), nn.Linear) or not hasattr(module, "layer_idx"):
            continue
        if config is not None and all(getattr(config, name, None) is not None for name in _GEOMETRY):
            found.append(module)
    return found


def _check_geometry(module: nn.Module) -> int:
    """Checks that the kernels take the module's geometry; returns its number of heads."""
    config = module.config
    if config.kv_lora_rank != HEAD_SIZE_V or config.qk_rope_head_dim != ROPE_HEAD_SIZE:
        raise ValueError(
            f"the vesk_mla kernels take kv_lora_rank {HEAD_SIZE_V} and qk_rope_head_dim {ROPE_HEAD_SIZE}; "
            f"{type(module).__name__} (layer {module.layer_idx}) has kv_lora_rank {config.kv_lora_rank} "
            f"and qk_rope_head_dim {config.qk_rope_head_dim}"
        )
    per_head = config.qk_nope_head_dim + config.v_head_dim
    rows, columns = module.kv_b_proj.weight.shape
    if columns != HEAD_SIZE_V or rows % per_head != 0:
        raise ValueError(
            f"{type(module).__name__} (layer {module.layer_idx}): kv_b_proj weight {tuple(module.kv_b_proj.weight.shape)} "
            f"is not heads x (qk_nope_head_dim + v_head_dim = {per_head}) by kv_lora_rank {HEAD_SIZE_V}"
        )
    for name in ("scaling", "expand_kv", "o_proj"):
        if not hasattr(module, name):
            raise ValueError(
                f"{type(module).__name__} (layer {module.layer_idx}) has no `{name}`: this integration "
                f"replaces the up-projection step `expand_kv` of a latent-attention module that keeps "
                f"its softmax scale in `scaling`"
            )
    return rows // per_head


def _multiprocessors(device: torch.device) -> int:
    if device.type == "cuda":
        return torch.cuda.get_device_properties(device).multi_processor_count
    return vesk_mla.sim_device_properties()[2]


class PagedLatentLayer(CacheLayerMixin):
    """One layer's latent cache: pages of 64 token rows (``[pages, 64, 1, 576]`` 16-bit, or the
    FP8 ``[pages, 64, 1, 656]`` rows), a page table per sequence and, per position of the model's
    (padded) sequences, the index of its token in its sequence's pages (-1 for padding)."""

    is_compileable = False
    is_croppable = False
    is_sliding = False

    def __init__(self, kv_dtype: torch.dtype, query_dtype: torch.dtype, indexed: bool = False):
        super().__init__()
        self.kv_dtype = kv_dtype
        self.query_dtype = query_dtype
        # The indexer's own keys, kept as the model keeps them (layers with an indexer).
        self.indexer_keys = DynamicCompressedLayer() if indexed else None
        self._clear()

    def _clear(self) -> None:
        self.pages: Optional[torch.Tensor] = None
        self.pages_allocated = 0  # pages handed out so far (in use or freed)
        self.free_pages: list[int] = []
        self.block_tables: list[list[int]] = []
        self.lengths: list[int] = []  # cached (valid) tokens per sequence
        self.token_of_position: Optional[torch.Tensor] = None  # int64 [batch, positions]
        self.positions = 0
        # Of the last update, for its attention: cached tokens before it, and the real tokens per
        # sequence up to each of its positions.
        self._lengths_before: Optional[torch.Tensor] = None
        self._new_tokens: Optional[torch.Tensor] = None
        self.is_initialized = False

    # -- the cache API -------------------------------------------------------------------------
    def lazy_initialization(self, key_states: torch.Tensor, value_states: torch.Tensor) -> None:
        self.device = key_states.device
        batch_size = key_states.shape[0]
        self.block_tables = [[] for _ in range(batch_size)]
        self.lengths = [0] * batch_size
        self.token_of_position = torch.empty(batch_size, 0, dtype=torch.int64, device=self.device)
        self.is_initialized = True

    def update(self, key_states, value_states, *args, valid: Optional[torch.Tensor] = None, **kwargs):
        """Writes the new tokens' latent ``key_states`` [batch, 1, n, 512] and rotated rope
        ``value_states`` [batch, 1, n, 64]; ``valid`` bool [batch, n] marks the non-padding tokens.
        Returns zero-width stand-ins [batch, 1, positions, 0] for the model's keys and values."""
        latent, rope = key_states, value_states
        if not self.is_initialized:
            self.lazy_initialization(latent, rope)
        batch_size, _, new, _ = latent.shape
        if latent.shape[-1] != HEAD_SIZE_V or rope.shape[-1] != ROPE_HEAD_SIZE:
            raise ValueError(f"latent cache update needs [.., 512] and [.., 64], got {latent.shape} and {rope.shape}")
        if valid is None:
            valid = torch.ones(batch_size, new, dtype=torch.bool, device=latent.device)
        valid = valid.to(device=latent.device, dtype=torch.bool)
        # The causal kernel aligns each sequence's new queries to the end of its keys: padding may
        # only come before a sequence's new tokens (left padding), as generate() pads.
        if bool((valid[:, 1:].int() < valid[:, :-1].int()).any()):
            raise ValueError(
                "the latent cache takes padding only before a sequence's new tokens (left padding); "
                "this attention mask has padding after a real token of the same call"
            )
        counts = valid.sum(dim=1).tolist()
        for b, count in enumerate(counts):
            self._allocate(b, self.lengths[b] + count)
        if self.pages is None:  # nothing but padding so far
            self._grow(1)
        lengths = torch.tensor(self.lengths, device=latent.device)[:, None]
        tokens = torch.where(valid, lengths + valid.cumsum(1) - 1, -1)
        slots = self._slots(tokens)
        element = torch.bfloat16 if self.kv_dtype == torch.float8_e4m3fn else self.kv_dtype
        vesk_mla.append_kvcache_mla(
            self.pages,
            latent.reshape(-1, HEAD_SIZE_V).to(element).contiguous(),
            rope.reshape(-1, ROPE_HEAD_SIZE).to(element).contiguous(),
            slots.reshape(-1).contiguous(),
        )
        self._lengths_before = torch.tensor(self.lengths, dtype=torch.int32, device=latent.device)
        self._new_tokens = valid.cumsum(1, dtype=torch.int32)
        self.lengths = [length + count for length, count in zip(self.lengths, counts)]
        self.token_of_position = torch.cat([self.token_of_position, tokens], dim=1)
        self.positions += new
        stand_in = latent.new_empty(batch_size, 1, self.positions, 0)
        return stand_in, stand_in

    def get_mask_sizes(self, query_length: int) -> tuple[int, int]:
        return self.positions + query_length, 0

    def get_seq_length(self) -> int:
        return self.positions

    def get_max_length(self) -> int:
        return -1

    def reset(self) -> None:
        self._clear()
        if self.indexer_keys is not None:
            self.indexer_keys.reset()

    def offload(self):  # the pages stay on their device
        pass

    def prefetch(self):
        pass

    def reorder_cache(self, beam_idx: torch.LongTensor) -> None:
        """Row i becomes old row ``beam_idx[i]``. Each row gets pages of its own (a copy of the old
        row's), so two rows taken from one never write into each other's pages."""
        if not self.is_initialized:
            return
        order = beam_idx.tolist()
        old_tables = self.block_tables
        self.block_tables = [[] for _ in order]
        for row, old in enumerate(order):
            self._allocate(row, len(old_tables[old]) * PAGE_BLOCK_SIZE)
            if old_tables[old]:
                self.pages[self.block_tables[row]] = self.pages[old_tables[old]]
        self.free_pages.extend(page for table in old_tables for page in table)
        self.lengths = [self.lengths[i] for i in order]
        self.token_of_position = self.token_of_position.index_select(0, beam_idx.to(self.device))
        if self.indexer_keys is not None:
            self.indexer_keys.reorder_cache(beam_idx)

    def batch_select_indices(self, indices: torch.Tensor) -> None:
        self.reorder_cache(torch.as_tensor(indices, device=self.device).long())

    def batch_repeat_interleave(self, repeats: int) -> None:
        if self.is_initialized and self.positions > 0:
            raise NotImplementedError("the latent cache cannot repeat sequences that hold tokens")

    # -- pages -----------------------------------------------------------------------------------
    def _allocate(self, sequence: int, tokens: int) -> None:
        """Gives ``sequence`` the pages for ``tokens`` tokens: freed pages first, then new ones."""
        table = self.block_tables[sequence]
        needed = -(-tokens // PAGE_BLOCK_SIZE) - len(table)
        if needed <= 0:
            return
        reused = min(needed, len(self.free_pages))
        table.extend(self.free_pages[len(self.free_pages) - reused :])
        del self.free_pages[len(self.free_pages) - reused :]
        fresh = needed - reused
        if fresh and (self.pages is None or self.pages_allocated + fresh > self.pages.shape[0]):
            self._grow(self.pages_allocated + fresh)
        table.extend(range(self.pages_allocated, self.pages_allocated + fresh))
        self.pages_allocated += fresh

    @property
    def pages_used(self) -> int:
        """Pages that hold tokens of a sequence."""
        return sum(len(table) for table in self.block_tables)

    def _grow(self, pages: int) -> None:
        held = 0 if self.pages is None else self.pages.shape[0]
        row = FP8_BYTES_PER_TOKEN if self.kv_dtype == torch.float8_e4m3fn else HEAD_SIZE
        grown = torch.zeros(max(pages, 2 * held), PAGE_BLOCK_SIZE, 1, row, dtype=self.kv_dtype, device=self.device)
        if self.pages is not None:
            grown[:held] = self.pages
        self.pages = grown

    def _slots(self, tokens: torch.Tensor) -> torch.Tensor:
        """Cache slots (page * 64 + row) of token indices [batch, n] in their sequences' pages;
        -1 stays -1."""
        pages = self.block_table_tensor().gather(1, tokens.clamp_min(0) // PAGE_BLOCK_SIZE).long()
        return torch.where(tokens >= 0, pages * PAGE_BLOCK_SIZE + tokens % PAGE_BLOCK_SIZE, -1)

    def block_table_tensor(self) -> torch.Tensor:
        width = max(1, max((len(t) for t in self.block_tables), default=1))
        rows = [t + [0] * (width - len(t)) for t in self.block_tables]
        return torch.tensor(rows, dtype=torch.int32, device=self.device)

    def latent_bytes(self) -> int:
        """Bytes of the pages that hold tokens."""
        return 0 if self.pages is None else self.pages_used * self.pages[0].nbytes

    # -- attention -------------------------------------------------------------------------------
    def attend(self, q: torch.Tensor, softmax_scale: float) -> torch.Tensor:
        """Causal attention of the new tokens' queries q [batch, n, heads, 576] (the last update's
        tokens) over the cache; [batch, n, heads, 512]."""
        batch_size, new, heads, _ = q.shape
        # One call takes the query tiles (64 folded rows) of at most one per multiprocessor.
        per_call = max(1, PAGE_BLOCK_SIZE * _multiprocessors(q.device) // heads)
        table = self.block_table_tensor()
        outputs = []
        for start in range(0, new, per_call):
            end = min(new, start + per_call)
            seqlens_k = (self._lengths_before + self._new_tokens[:, end - 1]).contiguous()
            plan = vesk_mla.get_mla_metadata(seqlens_k, (end - start) * heads, 1)
            out, _ = vesk_mla.mha_fwd_kvcache_mla(
                q[:, start:end].contiguous(), self.pages, seqlens_k, table, *plan,
                softmax_scale=softmax_scale, is_causal=True,
            )
            outputs.append(out)
        return outputs[0] if len(outputs) == 1 else torch.cat(outputs, dim=1)

    def attend_sparse(self, q: torch.Tensor, positions: torch.Tensor, softmax_scale: float) -> torch.Tensor:
        """Attention of q [batch, n, heads, 576] over the tokens at ``positions`` [batch, n, topk]
        (the model's sequence positions, -1 for none), read from their cache slots."""
        batch_size, new, heads, _ = q.shape
        positions = positions.to(self.device).long().reshape(batch_size, -1)
        tokens = torch.where(positions >= 0, self.token_of_position.gather(1, positions.clamp_min(0)), -1)
        slots = self._slots(tokens).view(batch_size, new, -1).to(torch.int32).contiguous()
        # One plan entry per (sequence, token) pair: fewer than 4096 pairs a call.
        per_call = max(1, 4095 // batch_size)
        outputs = []
        for start in range(0, new, per_call):
            indices = slots[:, start : start + per_call].contiguous()
            plan = vesk_mla.get_sparse_mla_metadata(indices, heads)
            out, _ = vesk_mla.mha_fwd_kvcache_mla_sparse(
                q[:, start : start + per_call].contiguous(), self.pages, indices, *plan, softmax_scale=softmax_scale
            )
            outputs.append(out)
        return outputs[0] if len(outputs) == 1 else torch.cat(outputs, dim=1)


class LatentCache(DynamicCache):
    """The model's cache with a :class:`PagedLatentLayer` at every latent-attention layer (the
    other layers, e.g. linear attention, as ``DynamicCache`` makes them). Made by
    :meth:`LatentAttention.new_cache`."""

    def __init__(self, config, latent_layers, kv_dtype: torch.dtype, query_dtype: torch.dtype):
        super().__init__(config=config)
        for index in latent_layers:
            indexed = isinstance(self.layers[index], DynamicCompressedLayer)
            self.layers[index] = PagedLatentLayer(kv_dtype, query_dtype, indexed=indexed)
        self.padding_mask: Optional[torch.Tensor] = None  # 2D mask of the current forward

    def update(self, key_states, value_states, layer_idx: int, *args, **kwargs):
        layer = self.layers[layer_idx]
        if not isinstance(layer, PagedLatentLayer):
            return super().update(key_states, value_states, layer_idx, *args, **kwargs)
        valid = None
        if self.padding_mask is not None:
            valid = self.padding_mask[:, -key_states.shape[2] :]
        return layer.update(key_states, value_states, valid=valid)

    def latent_layer(self, layer_idx: int) -> PagedLatentLayer:
        layer = self.layers[layer_idx]
        if not isinstance(layer, PagedLatentLayer):
            raise ValueError(f"layer {layer_idx} of this cache is not a latent layer")
        return layer

    def update_compressed_states(self, states, layer_idx, attention_mask, query_length, *args, **kwargs):
        layer = self.layers[layer_idx]
        if isinstance(layer, PagedLatentLayer) and layer.indexer_keys is not None:
            return layer.indexer_keys.update_compressed_states(states, attention_mask, query_length, *args, **kwargs)
        return super().update_compressed_states(states, layer_idx, attention_mask, query_length, *args, **kwargs)

    def get_compression_tail(self, layer_idx: int, name: str = "indexer"):
        layer = self.layers[layer_idx]
        if isinstance(layer, PagedLatentLayer) and layer.indexer_keys is not None:
            return layer.indexer_keys.compression_tails.get(name)
        return super().get_compression_tail(layer_idx, name)

    def latent_bytes(self) -> int:
        """Bytes of the pages that hold tokens, over all latent layers."""
        return sum(layer.latent_bytes() for layer in self.layers if isinstance(layer, PagedLatentLayer))


class _ModulePatch:
    """What :func:`enable` changed on one attention module, and the state of its current call."""

    def __init__(self, module: nn.Module, heads: int):
        self.module = module
        self.heads = heads
        self.eager_attention = getattr(sys.modules[type(module).__module__], "eager_attention_forward", None)
        self.config = module.config
        self.active_layer: Optional[PagedLatentLayer] = None

    def install(self) -> None:
        module, patch = self.module, self
        original_forward, original_expand_kv = module.forward, module.expand_kv

        def forward(*args, **kwargs):
            cache = kwargs.get("cache", kwargs.get("past_key_values"))
            patch.active_layer = cache.latent_layer(module.layer_idx) if isinstance(cache, LatentCache) else None
            try:
                return original_forward(*args, **kwargs)
            finally:
                patch.active_layer = None

        def expand_kv(kv_nope, k_rot):
            if patch.active_layer is None:
                return original_expand_kv(kv_nope, k_rot)
            return kv_nope, k_rot  # the cache's zero-width stand-ins: nothing is up-projected

        module.forward, module.expand_kv = forward, expand_kv
        # Only this module's attention function changes; the model's masks stay as they were.
        own_config = copy.copy(self.config)
        own_config._attn_implementation_internal = ATTENTION_NAME
        module.config = own_config
        module._vesk_mla_patch = self

    def uninstall(self) -> None:
        for name in ("forward", "expand_kv", "_vesk_mla_patch"):
            self.module.__dict__.pop(name, None)
        self.module.config = self.config


def _latent_attention(module, query, key, value, attention_mask, scaling=None, dropout=0.0, indices=None, **kwargs):
    """The attention function of a patched module: the absorbed form over its latent cache layer,
    or the model's own attention function when the call has another cache."""
    patch: _ModulePatch = module._vesk_mla_patch
    layer = patch.active_layer
    if layer is None:
        # The model's attention as its config names it now (continuous batching changes it).
        fallback = ALL_ATTENTION_FUNCTIONS.get_interface(patch.config._attn_implementation, patch.eager_attention)
        if indices is not None:
            kwargs["indices"] = indices
        return fallback(module, query, key, value, attention_mask, scaling=scaling, dropout=dropout, **kwargs)
    config = patch.config
    nope, value_size = config.qk_nope_head_dim, config.v_head_dim
    q_nope, q_rope = query.split([nope, ROPE_HEAD_SIZE], dim=-1)  # [batch, heads, n, ...]
    weight = module.kv_b_proj.weight.view(patch.heads, nope + value_size, HEAD_SIZE_V).float()
    q_latent = torch.einsum("bhsn,hnc->bshc", q_nope.float(), weight[:, :nope])
    q = torch.cat([q_latent, q_rope.transpose(1, 2).float()], dim=-1).to(layer.query_dtype).contiguous()
    scale = float(scaling if scaling is not None else module.scaling)
    if indices is not None:
        latent_out = layer.attend_sparse(q, indices, scale)
    else:
        latent_out = layer.attend(q, scale)
    out = torch.einsum("bshc,hvc->bshv", latent_out.float(), weight[:, nope:]).to(query.dtype)
    return out, None


AttentionInterface.register(ATTENTION_NAME, _latent_attention)


class LatentAttention:
    """The handle :func:`enable` returns: the patched modules, a cache maker and :meth:`disable`."""

    def __init__(self, model: nn.Module, patches: list[_ModulePatch], kv_dtype: torch.dtype, query_dtype: torch.dtype):
        self.model = model
        self.patches = patches
        self.kv_dtype = kv_dtype
        self.query_dtype = query_dtype
        self._hooks = []
        self._original_prepare_cache = None

    @property
    def modules(self) -> list[nn.Module]:
        return [patch.module for patch in self.patches]

    def new_cache(self) -> LatentCache:
        config = self.model.config.get_text_config(decoder=True)
        layers = sorted({patch.module.layer_idx for patch in self.patches})
        return LatentCache(config, layers, self.kv_dtype, self.query_dtype)

    def _install(self) -> None:
        for patch in self.patches:
            patch.install()

        def take_padding_mask(module, args, kwargs):
            cache = kwargs.get("cache", kwargs.get("past_key_values"))
            if isinstance(cache, LatentCache):
                mask = kwargs.get("attention_mask")
                if mask is not None and (not isinstance(mask, torch.Tensor) or mask.dim() != 2):
                    raise ValueError("the latent cache needs the 2D attention mask (batch, tokens) or None")
                cache.padding_mask = mask

        def drop_padding_mask(module, args, kwargs, output):
            cache = kwargs.get("cache", kwargs.get("past_key_values"))
            if isinstance(cache, LatentCache):
                cache.padding_mask = None

        self._hooks = [
            self.model.register_forward_pre_hook(take_padding_mask, with_kwargs=True),
            self.model.register_forward_hook(drop_padding_mask, with_kwargs=True),
        ]
        if hasattr(self.model, "_prepare_cache_for_generation"):
            original = self._original_prepare_cache = self.model._prepare_cache_for_generation
            handle = self

            def prepare_cache(generation_config, model_kwargs, *args, **kwargs):
                user_cache = model_kwargs.get("cache")
                original(generation_config, model_kwargs, *args, **kwargs)
                if user_cache is None and type(model_kwargs.get("cache")) is DynamicCache:
                    model_kwargs["cache"] = handle.new_cache()

            self.model._prepare_cache_for_generation = prepare_cache

    def disable(self) -> None:
        """Puts the model back as it was before :func:`enable`."""
        for patch in self.patches:
            patch.uninstall()
        for hook in self._hooks:
            hook.remove()
        self._hooks = []
        if self._original_prepare_cache is not None:
            self.model.__dict__.pop("_prepare_cache_for_generation", None)
            self._original_prepare_cache = None
        self.model._vesk_mla = None


def enable(model: nn.Module, kv_dtype: str = "bf16", page_size: int = PAGE_BLOCK_SIZE) -> LatentAttention:
    """Makes ``model``'s latent-attention layers decode through vesk_mla over a paged latent cache.

    Args:
        model: a transformers model (``...ForCausalLM``) with latent-attention modules.
        kv_dtype: the cache rows: ``"bf16"`` (1152 bytes per token and layer; also ``"fp16"``) or
            ``"fp8"`` (the 656-byte rows: e4m3 latent with four scales, bfloat16 rope). Queries go
            to the kernels in bfloat16 (float16 for ``"fp16"``).
        page_size: tokens per cache page; the kernels take 64.

    Returns:
        a :class:`LatentAttention` handle (``new_cache()``, ``disable()``).

    Raises:
        RuntimeError: a transformers version this integration was not built for.
        ValueError: a model without latent attention, a geometry the kernels do not take
            (kv_lora_rank 512 and qk_rope_head_dim 64), a page size other than 64, an unknown
            ``kv_dtype``, or a model already enabled.
    """
    check_transformers_version()
    if page_size != PAGE_BLOCK_SIZE:
        raise ValueError(f"the vesk_mla kernels take pages of {PAGE_BLOCK_SIZE} tokens, got page_size={page_size}")
    if kv_dtype not in _KV_DTYPES:
        raise ValueError(f"kv_dtype must be one of {sorted(_KV_DTYPES)}, got {kv_dtype!r}")
    if getattr(model, "_vesk_mla", None) is not None:
        raise ValueError("vesk_mla is already enabled on this model")
    modules = find_latent_attention(model)
    if not modules:
        raise ValueError(
            f"{type(model).__name__} has no latent-attention module (a `kv_b_proj` up-projection with "
            f"kv_lora_rank, qk_rope_head_dim, qk_nope_head_dim and v_head_dim in its config)"
        )
    heads = [_check_geometry(module) for module in modules]
    patches = [_ModulePatch(module, h) for module, h in zip(modules, heads)]
    cache_dtype = _KV_DTYPES[kv_dtype]
    query_dtype = torch.float16 if kv_dtype == "fp16" else torch.bfloat16
    handle = LatentAttention(model, patches, cache_dtype, query_dtype)
    handle._install()
    model._vesk_mla = handle
    return handle


def cache_bytes_per_token(cache) -> float:
    """Bytes per cached token (summed over layers) of a cache after a forward: the pages that
    hold tokens for a :class:`LatentCache`'s latent layers, the key and value tensors of any other
    layer (``DynamicCache``), over the number of (non-padding) tokens the first layer holds."""
    total, tokens = 0, None
    for layer in cache.layers:
        if isinstance(layer, PagedLatentLayer):
            total += layer.latent_bytes()
            tokens = tokens if tokens is not None else sum(layer.lengths)
        else:
            for t in (getattr(layer, "keys", None), getattr(layer, "values", None)):
                if isinstance(t, torch.Tensor):
                    total += t.nbytes
            if tokens is None and isinstance(getattr(layer, "keys", None), torch.Tensor) and layer.keys.dim() == 4:
                tokens = layer.keys.shape[0] * layer.keys.shape[2]
    return total / tokens if tokens else math.nan


__all__ = [
    "BUILT_FOR_TRANSFORMERS",
    "LatentAttention",
    "LatentCache",
    "PagedLatentLayer",
    "cache_bytes_per_token",
    "check_transformers_version",
    "enable",
    "find_latent_attention",
]
