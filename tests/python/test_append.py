"""The append operator through the simulated module: the wrapper's rows against their inputs and
against quantize_fp8_rows bit for bit, rows it must leave alone, argument checks, checked mode,
schema, fake kernel and torch.compile."""

from __future__ import annotations

import re

import pytest
import torch

import vesk_mla
from fake_calls import fake_error, real_error
from vesk_mla.reference import dequantize_fp8_cache, quantize_fp8_rows

GPU = vesk_mla.GPU_NAMESPACE
SIM = vesk_mla.SIM_NAMESPACE
# Both modules' operators; the GPU module's only where it is built and loads.
NAMESPACES = [pytest.param(GPU, id="gpu", marks=pytest.mark.skipif(not vesk_mla.gpu_module_loaded(),
                                                                   reason="GPU module not loaded")),
              pytest.param(SIM, id="sim")]
SCHEMA = "append_kvcache_mla(Tensor(a!) kcache, Tensor latent, Tensor rope, Tensor slots) -> ()"
NUM_BLOCKS = 4
SENTINEL = 0x5A
# Page boundaries, the last slot, skipped tokens between written ones, and a count that leaves a
# partial block of tokens.
SLOTS = [0, 63, -1, 64, 255, 130, -9, 200, 5, 129, 66]

pytestmark = pytest.mark.filterwarnings("ignore:`torch.jit.script_method` is deprecated:DeprecationWarning")


def sentinel_cache(kind: str, dtype=None) -> torch.Tensor:
    """A cache whose every byte is SENTINEL."""
    if kind == "fp8":
        raw = torch.full((NUM_BLOCKS, 64, 1, 656), SENTINEL, dtype=torch.uint8)
        return raw if dtype == torch.uint8 else raw.view(torch.float8_e4m3fn)
    raw = torch.full((NUM_BLOCKS, 64, 1, 576 * 2), SENTINEL, dtype=torch.uint8)
    return raw.view(dtype)


def token_rows(n: int, dtype: torch.dtype, seed: int = 0, content: str = "random"):
    gen = torch.Generator().manual_seed(seed)
    latent = torch.randn(n, 512, generator=gen) * 3
    if content == "zero-group":
        latent.view(n, 4, 128)[:, 2] = 0
    elif content == "huge":
        latent.view(n, 4, 128)[:, 1, 7] = torch.finfo(dtype).max
    rope = torch.randn(n, 64, generator=gen)
    return latent.to(dtype), rope.to(dtype)


def cache_bytes(kcache: torch.Tensor) -> torch.Tensor:
    return kcache.view(torch.uint8).reshape(NUM_BLOCKS * 64, -1)


def expected_bytes(kind, latent, rope, slots):
    """Bytes of the cache after the append: the rows of the written slots, SENTINEL elsewhere."""
    rows = quantize_fp8_rows(latent, rope) if kind == "fp8" else torch.cat([latent, rope], 1).view(torch.uint8)
    width = rows.shape[1]
    want = torch.full((NUM_BLOCKS * 64, width), SENTINEL, dtype=torch.uint8)
    for i, s in enumerate(slots):
        if s >= 0:
            want[s] = rows[i]
    return want


CASES = [
    # id, cache kind, cache dtype, input dtype, slot dtype, content
    ("bf16", "16", torch.bfloat16, torch.bfloat16, torch.int64, "random"),
    ("fp16-int32-slots", "16", torch.float16, torch.float16, torch.int32, "random"),
    ("fp8-bf16", "fp8", torch.float8_e4m3fn, torch.bfloat16, torch.int64, "random"),
    ("fp8-fp16-int32-slots", "fp8", torch.float8_e4m3fn, torch.float16, torch.int32, "random"),
    ("fp8-as-uint8", "fp8", torch.uint8, torch.bfloat16, torch.int64, "random"),
    ("fp8-zero-group", "fp8", torch.float8_e4m3fn, torch.bfloat16, torch.int64, "zero-group"),
    ("fp8-huge-bf16", "fp8", torch.float8_e4m3fn, torch.bfloat16, torch.int64, "huge"),
    ("fp8-huge-fp16", "fp8", torch.float8_e4m3fn, torch.float16, torch.int32, "huge"),
]


@pytest.mark.parametrize("kind,cache_dtype,dtype,slot_dtype,content", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_append_writes_the_rows_of_its_slots_and_nothing_else(kind, cache_dtype, dtype, slot_dtype, content):
    kcache = sentinel_cache(kind, cache_dtype)
    latent, rope = token_rows(len(SLOTS), dtype, seed=len(content), content=content)
    slots = torch.tensor(SLOTS, dtype=slot_dtype)
    inputs_before = (latent.clone(), rope.clone(), slots.clone())
    assert vesk_mla.append_kvcache_mla(kcache, latent, rope, slots) is None
    assert torch.equal(cache_bytes(kcache), expected_bytes(kind, latent, rope, SLOTS))
    assert all(torch.equal(a, b) for a, b in zip((latent, rope, slots), inputs_before))
    if kind == "fp8":
        keys = dequantize_fp8_cache(kcache)[torch.tensor([s for s in SLOTS if s >= 0]) // 64,
                                           torch.tensor([s for s in SLOTS if s >= 0]) % 64]
        assert torch.isfinite(keys).all()


def test_append_into_a_strided_cache_leaves_the_padding():
    """Rows 16 bytes wider than the format: the kernel steps by the cache's strides."""
    padded = torch.full((NUM_BLOCKS, 64, 1, 672), SENTINEL, dtype=torch.uint8)
    kcache = padded[..., :656]
    latent, rope = token_rows(len(SLOTS), torch.float16, seed=4)
    latent_rows = torch.zeros(len(SLOTS), 520, dtype=torch.float16)[:, :512]
    latent_rows.copy_(latent)
    vesk_mla.append_kvcache_mla(kcache, latent_rows, rope, torch.tensor(SLOTS))
    got = padded.reshape(NUM_BLOCKS * 64, 672)
    assert torch.equal(got[:, :656], expected_bytes("fp8", latent, rope, SLOTS))
    assert (got[:, 656:] == SENTINEL).all()


def test_append_then_the_reference_reads_what_was_appended():
    """A sequence appended token by token reads back, through the reference's FP8 path, as the
    dequantised rows of quantize_fp8_rows."""
    kcache = torch.zeros(NUM_BLOCKS, 64, 1, 656, dtype=torch.float8_e4m3fn)
    latent, rope = token_rows(70, torch.bfloat16, seed=8)
    pages = torch.tensor([3, 1], dtype=torch.int32)
    for t in range(70):
        slot = pages[t // 64].item() * 64 + t % 64
        vesk_mla.append_kvcache_mla(kcache, latent[t:t + 1], rope[t:t + 1], torch.tensor([slot]))
    q = torch.randn(1, 1, 4, 576).to(torch.bfloat16)
    seqlens = torch.tensor([70], dtype=torch.int32)
    got = vesk_mla.mla_decode_reference(q, kcache, seqlens, pages.unsqueeze(0))
    keys = dequantize_fp8_cache(quantize_fp8_rows(latent, rope))
    dense = torch.zeros(2, 64, 1, 576, dtype=torch.float64)
    dense.view(128, 576)[:70] = keys
    want = vesk_mla.mla_decode_reference(q, dense, seqlens, torch.tensor([[0, 1]], dtype=torch.int32))
    assert torch.equal(got[0], want[0]) and torch.equal(got[1], want[1])


# ---------------------------------------------------------------------------------- argument checks

def good_args(kind="fp8"):
    kcache = sentinel_cache(kind, torch.float8_e4m3fn if kind == "fp8" else torch.bfloat16)
    latent, rope = token_rows(3, torch.bfloat16)
    return {"kcache": kcache, "latent": latent, "rope": rope, "slots": torch.tensor([0, 1, 2])}


BAD_ARGUMENTS = [
    # id, change, message
    ("cache-float32", lambda a: a.update(kcache=torch.zeros(2, 64, 1, 576)), "kcache must have dtype"),
    ("fp8-cache-576", lambda a: a.update(kcache=torch.zeros(2, 64, 1, 576, dtype=torch.uint8)),
     r"kcache must have shape \(num_blocks, 64, 1, 656\)"),
    ("bf16-cache-656", lambda a: a.update(kcache=torch.zeros(2, 64, 1, 656, dtype=torch.bfloat16)),
     r"kcache must have shape \(num_blocks, 64, 1, 576\)"),
    ("two-key-heads", lambda a: a.update(kcache=torch.zeros(2, 64, 2, 656, dtype=torch.uint8)),
     "kcache must have shape"),
    ("page-of-32", lambda a: a.update(kcache=torch.zeros(2, 32, 1, 656, dtype=torch.uint8)), "kcache must have shape"),
    ("latent-511", lambda a: a.update(latent=a["latent"][:, :511]), r"latent must have shape \(n, 512\)"),
    ("rope-rows", lambda a: a.update(rope=a["rope"][:2]), r"rope must have shape \(3, 64\)"),
    ("latent-float32", lambda a: a.update(latent=a["latent"].float()), "latent must have dtype bfloat16 or float16"),
    ("rope-other-dtype", lambda a: a.update(rope=a["rope"].half()), "rope must have latent's dtype"),
    ("16-bit-cache-other-dtype", lambda a: a.update(kcache=sentinel_cache("16", torch.float16)),
     "latent must have kcache's dtype"),
    ("slots-float", lambda a: a.update(slots=a["slots"].float()), "slots must have dtype int64 or int32"),
    ("slots-int16", lambda a: a.update(slots=a["slots"].short()), "slots must have dtype int64 or int32"),
    ("slots-length", lambda a: a.update(slots=a["slots"][:2]), r"slots must have shape \(3\)"),
    ("slots-strided", lambda a: a.update(slots=torch.arange(6)[::2]), "slots must be contiguous"),
    ("latent-strided-columns", lambda a: a.update(latent=torch.zeros(3, 1024, dtype=torch.bfloat16)[:, ::2]),
     "contiguous last dimensions"),
    ("latent-misaligned", lambda a: a.update(latent=torch.zeros(3 * 512 + 1, dtype=torch.bfloat16)[1:].view(3, 512)),
     "16-byte boundaries"),
    ("rope-row-stride", lambda a: a.update(rope=torch.zeros(3, 68, dtype=torch.bfloat16)[:, :64]),
     "16-byte boundaries"),
    ("cache-misaligned-rows", lambda a: a.update(kcache=torch.zeros(2, 64, 1, 660, dtype=torch.uint8)[..., :656]),
     "16-byte boundaries"),
    # Pages that share memory (PyTorch's in-place operations refuse such a written tensor too).
    ("pages-share-memory", lambda a: a.update(kcache=a["kcache"][:1].expand(NUM_BLOCKS, 64, 1, 656)),
     "more than one element of the written-to tensor refers to a single memory location"),
    ("rows-share-memory", lambda a: a.update(kcache=a["kcache"][:, :1].expand(NUM_BLOCKS, 64, 1, 656)),
     "more than one element of the written-to tensor refers to a single memory location"),
    ("meta-latent", lambda a: a.update(latent=a["latent"].to("meta")), "latent must be on"),
]


@pytest.mark.parametrize("change,message", [c[1:] for c in BAD_ARGUMENTS], ids=[c[0] for c in BAD_ARGUMENTS])
def test_bad_arguments_raise_naming_the_argument(change, message):
    args = good_args()
    change(args)
    before = args["kcache"].view(torch.uint8).clone() if args["kcache"].device.type == "cpu" else None
    with pytest.raises(RuntimeError, match=message):
        vesk_mla.append_kvcache_mla(args["kcache"], args["latent"], args["rope"], args["slots"])
    if before is not None:
        assert torch.equal(args["kcache"].view(torch.uint8), before)


def test_overlapping_pages_would_lose_tokens():
    """The fault the overlap check prevents: two tokens for pages that are one page in memory
    would leave only one of them."""
    args = good_args()
    shared = args["kcache"][:1].expand(NUM_BLOCKS, 64, 1, 656)
    args["slots"] = torch.tensor([0, 64, 128])
    with pytest.raises(RuntimeError, match="single memory location"):
        vesk_mla.append_kvcache_mla(shared, args["latent"], args["rope"], args["slots"])
    assert (args["kcache"].view(torch.uint8) == SENTINEL).all()


@pytest.mark.parametrize("change,message", [c[1:] for c in BAD_ARGUMENTS if c[0] != "meta-latent"],
                         ids=[c[0] for c in BAD_ARGUMENTS if c[0] != "meta-latent"])
@pytest.mark.parametrize("namespace", NAMESPACES)
def test_fake_kernel_fails_where_the_operator_fails(namespace, change, message):
    """The fake kernel raises the simulated operator's message for every bad argument that the
    tensors' metadata shows (the GPU module's fake kernel is the same)."""
    args = good_args()
    change(args)
    ordered = [args[k] for k in ("kcache", "latent", "rope", "slots")]
    want = real_error(getattr(torch.ops, SIM).append_kvcache_mla, *ordered)
    assert want is not None and re.search(message, want)
    assert fake_error(getattr(torch.ops, namespace).append_kvcache_mla, *ordered) == want


BAD_SLOTS = [
    # id, slots, message in checked mode
    ("just-past", [0, 256, 1], r"slots\[1\] = 256 is past the cache \(kcache holds 256 slots"),
    ("far-past", [2**40, 0, 1], r"slots\[0\] = 1099511627776 is past the cache"),
    ("twice", [7, -1, 7], r"slots\[0\] and slots\[2\] both name slot 7"),
]


@pytest.mark.parametrize("slots,message", [c[1:] for c in BAD_SLOTS], ids=[c[0] for c in BAD_SLOTS])
def test_checked_mode_rejects_bad_slots_and_writes_nothing(monkeypatch, slots, message):
    monkeypatch.setenv("VESK_MLA_CHECKED", "1")
    args = good_args()
    args["slots"] = torch.tensor(slots)
    with pytest.raises(RuntimeError, match=message):
        vesk_mla.append_kvcache_mla(**args)
    assert (args["kcache"].view(torch.uint8) == SENTINEL).all()


@pytest.mark.parametrize("slot_dtype", [torch.int64, torch.int32])
def test_unchecked_slots_past_the_cache_are_skipped(monkeypatch, slot_dtype):
    monkeypatch.setenv("VESK_MLA_CHECKED", "0")
    args = good_args()
    args["latent"], args["rope"] = token_rows(4, torch.bfloat16, seed=2)
    far = 2**40 if slot_dtype == torch.int64 else 2**31 - 1
    args["slots"] = torch.tensor([256, 3, far, 255], dtype=slot_dtype)
    vesk_mla.append_kvcache_mla(**args)
    want = expected_bytes("fp8", args["latent"][[1, 3]], args["rope"][[1, 3]], [3, 255])
    assert torch.equal(cache_bytes(args["kcache"]), want)


def test_no_tokens_is_a_no_op():
    args = good_args()
    vesk_mla.append_kvcache_mla(args["kcache"], args["latent"][:0], args["rope"][:0], args["slots"][:0])
    assert (args["kcache"].view(torch.uint8) == SENTINEL).all()


# ------------------------------------------------------------------- schema, fake kernel, compile

@pytest.mark.parametrize("namespace", NAMESPACES)
def test_schema_as_registered(namespace):
    schema = getattr(torch.ops, namespace).append_kvcache_mla.default._schema
    assert str(schema) == str(torch._C.parse_schema(f"{namespace}::{SCHEMA}"))
    assert [a.name for a in schema.arguments if a.alias_info is not None and a.alias_info.is_write] == ["kcache"]


def test_opcheck():
    """Schema marks, fake kernel and functionalization agree with what the operator does."""
    args = good_args()
    torch.library.opcheck(getattr(torch.ops, SIM).append_kvcache_mla.default,
                          (args["kcache"].view(torch.uint8), args["latent"], args["rope"], args["slots"]))


@pytest.mark.parametrize("namespace", NAMESPACES)
def test_fake_kernel_on_meta_tensors(namespace):
    args = {k: v.to("meta") for k, v in good_args().items()}
    assert getattr(torch.ops, namespace).append_kvcache_mla(**args) is None


def test_torch_compile_appends_as_eager():
    torch._dynamo.reset()
    args = good_args()
    slots = torch.tensor([3, -1, 70])

    def step(kcache, latent, rope, slots):
        vesk_mla.append_kvcache_mla(kcache, latent * 2, rope, slots)
        return kcache.view(torch.uint8)[0, 3].float().sum()

    eager_cache = args["kcache"].clone()
    compiled_cache = args["kcache"].clone()
    want = step(eager_cache, args["latent"], args["rope"], slots)
    got = torch.compile(step, fullgraph=True)(compiled_cache, args["latent"], args["rope"], slots)
    assert torch.equal(got, want)
    assert torch.equal(compiled_cache.view(torch.uint8), eager_cache.view(torch.uint8))
    assert not (eager_cache.view(torch.uint8)[0, 3] == SENTINEL).all()


@pytest.mark.parametrize("bad", [float("nan"), float("inf"), -float("inf")])
def test_a_non_finite_input_spoils_only_its_own_group(bad):
    """Both the kernel and quantize_fp8_rows give the group of a NaN or infinite input value a
    non-finite read-back (never finite made-up values); the other groups and the rope are exact."""
    latent, rope = token_rows(2, torch.bfloat16, seed=6)
    latent[1, 300] = bad  # group 2 of token 1
    kcache = sentinel_cache("fp8", torch.float8_e4m3fn)
    vesk_mla.append_kvcache_mla(kcache, latent, rope, torch.tensor([10, 11]))
    for keys in (dequantize_fp8_cache(kcache)[0, 10:12, 0], dequantize_fp8_cache(quantize_fp8_rows(latent, rope))):
        clean = dequantize_fp8_cache(quantize_fp8_rows(latent[:1], rope[:1]))[0]
        assert torch.equal(keys[0], clean)
        assert not torch.isfinite(keys[1, 256:384]).all()
        good = torch.ones(576, dtype=torch.bool)
        good[256:384] = False
        assert torch.isfinite(keys[1, good]).all()
    got, want = cache_bytes(kcache)[[10, 11]], quantize_fp8_rows(latent, rope)
    assert torch.equal(got[0], want[0])
    assert torch.equal(got[1, :256], want[1, :256]) and torch.equal(got[1, 384:520], want[1, 384:520])
    assert torch.equal(got[1, 524:], want[1, 524:])
