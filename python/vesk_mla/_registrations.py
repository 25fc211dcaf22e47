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

``mha_fwd_kvcache_mla_fp8`` marks nothing as written: it gets only a fake kernel too.
"""

from __future__ import annotations

import torch

from ._config import GPU_NAMESPACE, SIM_NAMESPACE, TILE_SCHEDULER_METADATA_SIZE, num_sm_parts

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


def _sim_multi_processor_count() -> int:
    return int(getattr(torch.ops, SIM_NAMESPACE).device_properties()[2])


def _make_fake_get_mla_metadata(multi_processor_count):
    def fake_get_mla_metadata(seqlens_k, num_heads_per_head_k, num_heads_k):
        torch._check(seqlens_k.dim() == 1, lambda: f"seqlens_k must have shape (batch_size), got {seqlens_k.dim()} dimensions")
        torch._check(num_heads_k > 0, lambda: "num_heads_k must be positive")
        torch._check(num_heads_per_head_k > 0, lambda: "num_heads_per_head_k must be positive")
        parts = num_sm_parts(multi_processor_count(), num_heads_per_head_k, num_heads_k)
        torch._check(parts > 0, lambda: "too few multiprocessors for one scheduler part")
        tile_scheduler_metadata = seqlens_k.new_empty((parts, TILE_SCHEDULER_METADATA_SIZE), dtype=torch.int32)
        num_splits = seqlens_k.new_empty((seqlens_k.shape[0] + 1,), dtype=torch.int32)
        return [tile_scheduler_metadata, num_splits]

    return fake_get_mla_metadata


def fake_mha_fwd_kvcache_mla(
    q, kcache, vcache_, head_size_v, seqlens_k, block_table, softmax_scale, is_causal_,
    tile_scheduler_metadata, num_splits,
):
    """Shapes, dtypes and strides of the operator's results, computed as the operator does."""
    # A tensor on another device (for example the meta device beside real tensors) would make
    # the dispatcher pick this kernel and return uninitialised memory as the result.
    for name, t in (("kcache", kcache), ("vcache", vcache_), ("seqlens_k", seqlens_k), ("block_table", block_table),
                    ("tile_scheduler_metadata", tile_scheduler_metadata), ("num_splits", num_splits)):
        if t is not None:
            torch._check(t.device == q.device, lambda: f"{name} must be on q's device ({q.device}), got {t.device}")
    torch._check(q.dim() == 4, lambda: "q must have shape (batch_size, seqlen_q, num_heads, head_size)")
    torch._check(kcache.dim() == 4, lambda: "kcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_k)")
    batch_size, seqlen_q, num_heads, _ = q.shape
    num_heads_k = kcache.shape[2]
    torch._check(num_heads_k > 0, lambda: "kcache must have at least one head (num_heads_k > 0)")
    torch._check(
        num_heads % num_heads_k == 0,
        lambda: "Number of heads in key/value must divide number of heads in query",
    )
    num_groups = num_heads // num_heads_k
    # Folded layout as allocated, unfolded as returned (a view where the strides allow).
    out = q.new_empty((batch_size, seqlen_q * num_groups, num_heads_k, head_size_v))
    lse = q.new_empty((batch_size, num_heads_k, seqlen_q * num_groups), dtype=torch.float32)
    out = out.view(batch_size, seqlen_q, num_groups, num_heads_k, head_size_v).transpose(2, 3)
    out = out.reshape(batch_size, seqlen_q, num_heads, head_size_v)
    lse = lse.view(batch_size, num_heads_k, seqlen_q, num_groups).transpose(2, 3)
    lse = lse.reshape(batch_size, num_heads, seqlen_q)
    return [out, lse]


def fake_mha_fwd_kvcache_mla_fp8(
    q, kcache, head_size_v, seqlens_k, block_table, softmax_scale, is_causal, tile_scheduler_metadata, num_splits,
):
    """The FP8-cache operator's results: those of mha_fwd_kvcache_mla for the same query."""
    return fake_mha_fwd_kvcache_mla(q, kcache, None, head_size_v, seqlens_k, block_table, softmax_scale, is_causal,
                                    tile_scheduler_metadata, num_splits)


def fake_append_kvcache_mla(kcache, latent, rope, slots):
    """Writes in place and returns nothing; only the devices are checked here (the operator
    checks the rest when it runs)."""
    for name, t in (("latent", latent), ("rope", rope), ("slots", slots)):
        torch._check(t.device == kcache.device, lambda: f"{name} must be on kcache's device ({kcache.device}), got {t.device}")
    return None


def _register_namespace(namespace: str, tag: str, multi_processor_count) -> None:
    if namespace in _registered:
        return
    fake_get_mla_metadata = _make_fake_get_mla_metadata(multi_processor_count)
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
        _register_namespace(GPU_NAMESPACE, "gpu", _gpu_multi_processor_count)
    if sim:
        _register_namespace(SIM_NAMESPACE, "sim", _sim_multi_processor_count)
