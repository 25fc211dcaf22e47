"""mha_fwd_kvcache_mla through the simulated module: argument checks in order (and the fake
kernel's, which must fail where the operator fails), head folding, the parameter record, and
results against the float64 reference."""

from __future__ import annotations

import math

import numpy as np
import pytest
import torch

import vesk_mla
from fake_calls import BARE, fake_error
from vesk_mla.workload import make_decode_inputs

SCALE = 1 / 24  # 576 ** -0.5, the reference's default scale

SIM = torch.ops._vesk_mla_rolkadenupfix_sim
# The device the simulated module's operators take tensors on, as their device checks name it.
DEVICE = "CPU (the simulated device)"

ARG_ORDER = ["q", "kcache", "vcache_", "head_size_v", "seqlens_k", "block_table", "softmax_scale", "is_causal_",
             "tile_scheduler_metadata", "num_splits"]


@pytest.fixture(autouse=True)
def requires_sim_module():
    """These tests run on the simulated module; conftest.py resets its device around each."""
    assert vesk_mla.sim_module_loaded(), vesk_mla._sim_load_error


def valid_args(batch=2, seqlen_q=1, heads=4, heads_k=1, head_size=576, dtype=torch.bfloat16, parts=4):
    """Arguments that pass every check (a plan of the right shape, not a computed one)."""
    num_blocks = 3 * batch
    kcache = torch.randn(num_blocks, 64, heads_k, head_size).to(dtype)
    return {
        "q": torch.randn(batch, seqlen_q, heads, head_size).to(dtype),
        "kcache": kcache,
        "vcache_": kcache[..., :512],
        "head_size_v": 512,
        "seqlens_k": torch.full((batch,), 100, dtype=torch.int32),
        "block_table": torch.arange(2 * batch, dtype=torch.int32).view(batch, 2),
        "softmax_scale": 1 / 24,
        "is_causal_": False,
        "tile_scheduler_metadata": torch.zeros(parts, 8, dtype=torch.int32),
        "num_splits": torch.zeros(batch + 1, dtype=torch.int32),
    }


def call_op(args):
    return SIM.mha_fwd_kvcache_mla(*[args[k] for k in ARG_ORDER])


def record_fields() -> dict:
    """{name: kind} of every field of the record, in its order (the module's field list)."""
    return dict(item.split(":") for item in SIM._mha_fwd_kvcache_mla_record_fields())


def record(args) -> dict:
    """The filled parameter record of a call (the operator's checks and fill, no launch)."""
    text = SIM._mha_fwd_kvcache_mla_record(*[args[k] for k in ARG_ORDER])
    kinds = record_fields()
    fields = {}
    for item in text.split():
        name, value = item.split("=")
        fields[name] = float.fromhex(value) if kinds[name] == "scale" else int(value)
    return fields


def meta(t):
    return t.to("meta")


def strided_last(t):
    """t's values with stride 2 in the last dimension."""
    wide = torch.zeros(*t.shape[:-1], 2 * t.shape[-1], dtype=t.dtype)
    wide[..., ::2] = t
    return wide[..., ::2]


def with_(**changes):
    def mutate(a):
        for k, v in changes.items():
            a[k] = v(a) if callable(v) else v
    return mutate


def kcache_of(shape_change):
    """Replaces kcache (and the value view of it) with a cache of another shape."""
    def mutate(a):
        kc = torch.zeros(*shape_change(a["kcache"].shape), dtype=a["kcache"].dtype)
        a["kcache"] = kc
        a["vcache_"] = kc[..., :512] if kc.dim() == 4 else kc
    return mutate


def pages_of(num_blocks):
    """kcache (and its value view) with num_blocks pages that all share one page's memory."""
    def mutate(a):
        kc = a["kcache"][:1].expand(num_blocks, -1, -1, -1)
        a.update(kcache=kc, vcache_=kc[..., :512])
    return mutate


def hs584(a):
    q = torch.randn(2, 1, 4, 584).to(torch.bfloat16)
    kc = torch.randn(6, 64, 1, 584).to(torch.bfloat16)
    a.update(q=q, kcache=kc, vcache_=kc[..., :512])


def fp32(a):
    a["q"] = a["q"].float()
    a["kcache"] = a["kcache"].float()
    a["vcache_"] = a["kcache"][..., :512]


# (id, change to valid_args, expected exception, expected message, reachable through the operator)
# Cases with meta tensors go through the record probe, which runs the same checks for any device
# (the operator itself sends meta tensors to its fake kernel). Several cases carry two faults to
# pin the order of the checks.
CHECK_CASES = [
    ("dtype-mismatch", with_(kcache=lambda a: a["kcache"].half()), RuntimeError,
     "query and key must have the same dtype", True),
    ("dtype-before-device", with_(q=lambda a: meta(a["q"].half())), RuntimeError,
     "query and key must have the same dtype", False),
    ("q-device", with_(q=lambda a: meta(a["q"])), RuntimeError, f"q must be on {DEVICE}", False),
    ("q-device-before-kcache", lambda a: a.update(q=meta(a["q"]), kcache=meta(a["kcache"])), RuntimeError,
     f"q must be on {DEVICE}", False),
    ("kcache-device", lambda a: a.update(kcache=meta(a["kcache"]), vcache_=meta(a["vcache_"])), RuntimeError,
     f"kcache must be on {DEVICE}", False),
    ("vcache-device", with_(vcache_=lambda a: meta(a["vcache_"])), RuntimeError, f"vcache must be on {DEVICE}", False),
    ("q-last-stride", with_(q=lambda a: strided_last(a["q"])), RuntimeError,
     "Input tensor must have contiguous last dimension", True),
    ("kcache-last-stride", with_(kcache=lambda a: strided_last(a["kcache"])), RuntimeError,
     "Input tensor must have contiguous last dimension", True),
    ("vcache-last-stride", with_(vcache_=lambda a: strided_last(a["vcache_"])), RuntimeError,
     "Input tensor must have contiguous last dimension", True),
    ("block-table-device", with_(block_table=lambda a: meta(a["block_table"])), RuntimeError,
     f"block_table must be on {DEVICE}", False),
    ("block-table-device-before-dtype", with_(block_table=lambda a: meta(a["block_table"].long())),
     RuntimeError, f"block_table must be on {DEVICE}", False),
    ("block-table-before-q-rank", lambda a: a.update(block_table=a["block_table"].long(), q=a["q"][0]),
     RuntimeError, "block_table must have dtype torch.int32", True),
    ("block-table-dtype", with_(block_table=lambda a: a["block_table"].long()), RuntimeError,
     "block_table must have dtype torch.int32", True),
    ("block-table-last-stride", with_(block_table=lambda a: strided_last(a["block_table"])), RuntimeError,
     "block_table must have contiguous last dimension", True),
    ("q-rank", with_(q=lambda a: a["q"][0]), RuntimeError,
     "q must have shape (batch_size, seqlen_q, num_heads, head_size)", True),
    ("head-size-multiple-of-8", lambda a: a.update(q=torch.zeros(2, 1, 4, 580, dtype=torch.bfloat16)),
     RuntimeError, "head_size should be a multiple of 8", True),
    ("head-size-v-multiple-of-32", with_(head_size_v=500), RuntimeError, "head_size_v should be a multiple of 32",
     True),
    ("block-table-rank", with_(block_table=lambda a: a["block_table"].reshape(-1)), RuntimeError,
     "block_table must have shape (batch_size, max_num_blocks_per_seq), got 1 dimensions", True),
    ("kcache-rank", kcache_of(lambda s: (s[0] * s[1], s[3])), RuntimeError,
     "kcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_k)", True),
    ("batch-zero", lambda a: a.update(q=a["q"][:0], seqlens_k=a["seqlens_k"][:0],
                                      block_table=a["block_table"][:0]), RuntimeError,
     "batch size must be postive", True),
    ("zero-key-heads", kcache_of(lambda s: (s[0], s[1], 0, s[3])), RuntimeError,
     "kcache must have at least one head (num_heads_k > 0)", True),
    ("heads-not-divisible", lambda a: (kcache_of(lambda s: (s[0], s[1], 3, s[3]))(a)), RuntimeError,
     "Number of heads in key/value must divide number of heads in query", True),
    ("kcache-head-size", kcache_of(lambda s: (s[0], s[1], s[2], 584)), RuntimeError,
     "kcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_k)", True),
    ("vcache-shape", with_(vcache_=lambda a: a["kcache"][..., :256]), RuntimeError,
     "vcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_v)", True),
    ("vcache-num-blocks", with_(vcache_=lambda a: a["kcache"][1:, :, :, :512]), RuntimeError,
     "vcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_v)", True),
    ("block-table-batch", with_(block_table=lambda a: torch.zeros(3, 2, dtype=torch.int32)), RuntimeError,
     "block_table must have shape (batch_size, max_num_blocks_per_seq)", True),
    ("seqlens-dtype", with_(seqlens_k=lambda a: a["seqlens_k"].long()), RuntimeError,
     "seqlens_k must have dtype int32", True),
    ("seqlens-dtype-before-device", with_(seqlens_k=lambda a: meta(a["seqlens_k"].long())), RuntimeError,
     "seqlens_k must have dtype int32", False),
    ("seqlens-device", with_(seqlens_k=lambda a: meta(a["seqlens_k"])), RuntimeError, f"seqlens_k must be on {DEVICE}",
     False),
    ("seqlens-contiguous-before-shape",
     with_(seqlens_k=lambda a: torch.zeros(2, 2, dtype=torch.int32)[:, :1]), RuntimeError,
     "seqlens_k must be contiguous", True),
    ("seqlens-shape", with_(seqlens_k=lambda a: a["seqlens_k"].view(2, 1)), RuntimeError,
     "seqlens_k must have shape (batch_size)", True),
    # Launch invariants and the plan's layout, reported as errors before anything is allocated.
    ("page-size", lambda a: (kcache_of(lambda s: (4 * s[0], 16, s[2], s[3]))(a)), RuntimeError,
     "page_block_size (kcache.size(1)) must be 64, got 16", True),
    ("head-size-v-512", lambda a: a.update(vcache_=None, head_size_v=256), RuntimeError,
     "head_size_v must be 512, got 256", True),
    ("head-size-v-576-without-vcache", lambda a: a.update(vcache_=None, head_size_v=576), RuntimeError,
     "head_size_v must be 512, got 576", True),
    ("separate-vcache", with_(vcache_=lambda a: a["kcache"][..., :512].clone()), RuntimeError,
     "vcache must be a view of the first head_size_v columns of kcache", True),
    ("vcache-other-strides", with_(vcache_=lambda a: a["kcache"].as_strided(
        (6, 64, 1, 512), (64 * 576, 576 // 2, 576, 1))), RuntimeError,
     "vcache must be a view of the first head_size_v columns of kcache", True),
    ("vcache-offset-view", with_(vcache_=lambda a: a["kcache"][..., 64:]), RuntimeError,
     "vcache must be a view of the first head_size_v columns of kcache", True),
    ("q-misaligned", with_(q=lambda a: torch.cat([a["q"].flatten(), a["q"].flatten()[:8]])[1:1 + a["q"].numel()]
                           .view(a["q"].shape)), RuntimeError,
     "q and kcache must start on 16-byte boundaries with strides that are multiples of 8 elements", True),
    ("kcache-row-stride", lambda a: a.update(kcache=(kc := torch.zeros(6, 64, 1, 580, dtype=a["kcache"].dtype)
                                                     [..., :576]), vcache_=kc[..., :512]), RuntimeError,
     "q and kcache must start on 16-byte boundaries with strides that are multiples of 8 elements", True),
    ("too-many-parts", with_(tile_scheduler_metadata=torch.zeros(161, 8, dtype=torch.int32)), RuntimeError,
     "tile_scheduler_metadata must have between 1 and 160 scheduler parts, got 161", True),
    ("no-parts", with_(tile_scheduler_metadata=torch.zeros(0, 8, dtype=torch.int32)), RuntimeError,
     "tile_scheduler_metadata must have between 1 and 160 scheduler parts, got 0", True),
    ("no-query-rows", with_(q=lambda a: a["q"][:, :0]), RuntimeError,
     "q must have at least one query position and one head", True),
    ("tsm-dtype", with_(tile_scheduler_metadata=torch.zeros(4, 8, dtype=torch.int64)), RuntimeError,
     "tile_scheduler_metadata must have dtype int32", True),
    ("tsm-dtype-before-size", with_(tile_scheduler_metadata=torch.zeros(4, 7, dtype=torch.int64)), RuntimeError,
     "tile_scheduler_metadata must have dtype int32", True),
    ("tsm-size", with_(tile_scheduler_metadata=torch.zeros(4, 7, dtype=torch.int32)), RuntimeError,
     "Expected tile_scheduler_metadata.size(1) == TileSchedulerMetaDataSize to be true, but got false." + BARE,
     True),
    ("tsm-size-before-device", with_(tile_scheduler_metadata=meta(torch.zeros(4, 7, dtype=torch.int32))),
     RuntimeError,
     "Expected tile_scheduler_metadata.size(1) == TileSchedulerMetaDataSize to be true, but got false." + BARE,
     False),
    ("tsm-device", with_(tile_scheduler_metadata=meta(torch.zeros(4, 8, dtype=torch.int32))), RuntimeError,
     f"tile_scheduler_metadata must be on {DEVICE}", False),
    ("tsm-contiguous", with_(tile_scheduler_metadata=torch.zeros(8, 4, dtype=torch.int32).t()), RuntimeError,
     "tile_scheduler_metadata must be contiguous", True),
    ("num-splits-dtype", with_(num_splits=torch.zeros(3, dtype=torch.int64)), RuntimeError,
     "num_splits must have dtype int32", True),
    ("num-splits-dtype-before-device", with_(num_splits=meta(torch.zeros(3, dtype=torch.int64))), RuntimeError,
     "num_splits must have dtype int32", False),
    ("num-splits-device", with_(num_splits=meta(torch.zeros(3, dtype=torch.int32))), RuntimeError,
     f"num_splits must be on {DEVICE}", False),
    ("num-splits-contiguous", with_(num_splits=torch.zeros(6, dtype=torch.int32)[::2]), RuntimeError,
     "num_splits must be contiguous", True),
    ("num-splits-length", with_(num_splits=torch.zeros(2, dtype=torch.int32)), RuntimeError,
     "num_splits must hold at least batch_size + 1 entries", True),
    ("head-size-576", hs584, RuntimeError, "Expected head_size == 576 to be true, but got false." + BARE, True),
    # A query without its 64 rope columns against a 576-column cache: the operator's order of checks
    # reaches the cache's shape first (the FP8 operator names the query's head size instead).
    ("q-head-size-512", with_(q=lambda a: a["q"][..., :512].contiguous()), RuntimeError,
     "kcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_k)", True),
    # Page counts past int32 (a zero-stride view: no memory behind the pages) are refused, not
    # narrowed to a wrong count.
    ("kcache-2^31-pages", pages_of(2**31), RuntimeError,
     "kcache must have at most 2147483647 pages (kcache.size(0)), got 2147483648", True),
    ("kcache-2^32+3-pages", pages_of(2**32 + 3), RuntimeError,
     "kcache must have at most 2147483647 pages (kcache.size(0)), got 4294967299", True),
    ("tsm-none", with_(tile_scheduler_metadata=None), RuntimeError,
     "tile_scheduler_metadata is None: pass the plan that get_mla_metadata returned", True),
    ("num-splits-none", with_(num_splits=None), RuntimeError,
     "num_splits is None: pass the plan that get_mla_metadata returned", True),
    # Scales the float32 kernels cannot hold, after every other check.
    ("scale-inf", with_(softmax_scale=float("inf")), RuntimeError,
     "softmax_scale must be a finite float32 value, got inf", True),
    ("scale-minus-inf", with_(softmax_scale=float("-inf")), RuntimeError,
     "softmax_scale must be a finite float32 value, got -inf", True),
    ("scale-nan", with_(softmax_scale=float("nan")), RuntimeError,
     "softmax_scale must be a finite float32 value, got nan", True),
    ("scale-past-float32", with_(softmax_scale=1e300), RuntimeError,
     "softmax_scale must be a finite float32 value, got 1e+300", True),
    ("num-splits-length-before-scale", lambda a: a.update(softmax_scale=3.5e38, num_splits=torch.zeros(
        2, dtype=torch.int32)), RuntimeError, "num_splits must hold at least batch_size + 1 entries", True),
]


@pytest.mark.parametrize("change,exc,message,through_op", [c[1:] for c in CHECK_CASES],
                         ids=[c[0] for c in CHECK_CASES])
def test_check_messages_in_order(change, exc, message, through_op):
    args = valid_args()
    change(args)
    calls = [record] + ([call_op] if through_op else [])
    for call in calls:
        with pytest.raises(exc) as info:
            call(args)
        if exc is IndexError:
            assert str(info.value).startswith(message)
        else:
            assert str(info.value) == message, call.__name__


FAKE_CASES = [c for c in CHECK_CASES if c[4]] + [
    ("float32", fp32, RuntimeError, "Unsupported tensor dtype for query", True),
]


@pytest.mark.parametrize("change,message", [(c[1], c[3]) for c in FAKE_CASES], ids=[c[0] for c in FAKE_CASES])
def test_fake_kernel_fails_where_the_operator_fails(change, message):
    """The fake kernel (what torch.compile traces) raises the operator's message for every check
    that the tensors' metadata decides."""
    args = valid_args()
    change(args)
    assert fake_error(SIM.mha_fwd_kvcache_mla, *[args[k] for k in ARG_ORDER]) == message.removesuffix(BARE)


def test_fake_kernel_passes_valid_arguments_and_checks_the_capability():
    valid = valid_args()
    args = [valid[k] for k in ARG_ORDER]
    assert fake_error(SIM.mha_fwd_kvcache_mla, *args) is None
    vesk_mla.set_sim_device_properties(8, 9, 132)
    assert fake_error(SIM.mha_fwd_kvcache_mla, *args) == "Expected is_sm90 to be true, but got false."


def test_valid_arguments_pass_every_check():
    fields = record(valid_args())
    assert fields["num_sm_parts"] == 4


@pytest.mark.parametrize("capability", [(8, 0), (8, 9), (10, 0), (9, 1)])
def test_capability_checked_first(capability):
    """Only 9.0 passes, and it is checked before any argument (here: mismatched dtypes on meta)."""
    vesk_mla.set_sim_device_properties(*capability, 132)
    args = valid_args()
    args["q"] = meta(args["q"].half())
    with pytest.raises(RuntimeError) as info:
        record(args)
    assert str(info.value) == "Expected is_sm90 to be true, but got false." + BARE
    with pytest.raises(RuntimeError) as info:
        call_op(valid_args())
    assert str(info.value) == "Expected is_sm90 to be true, but got false." + BARE


def test_float32_fails_only_at_dispatch():
    """float32 q and kcache pass every check; the record is complete; the launch is refused."""
    args = valid_args()
    fp32(args)
    assert record(args)["head_size"] == 576
    with pytest.raises(RuntimeError) as info:
        call_op(args)
    assert str(info.value) == "Unsupported tensor dtype for query"


def f32(x: float) -> float:
    return float(np.float32(x))


@pytest.mark.parametrize("scale,expected_scale,expected_log2", [
    (0.041666666666666664, 0.041666668, 0.06011229380965233),
    # The double product rounded once; the product of the two float32 values would be one unit lower.
    (0.07216878364870323, 0.07216878364870323, 0.10411754995584488),
])
def test_record_softmax_scale_rounding(scale, expected_scale, expected_log2):
    args = valid_args()
    args["softmax_scale"] = scale
    fields = record(args)
    assert fields["softmax_scale"] == f32(expected_scale)
    # The kernels read the base-2 scale as score_scale_log2 (its magnitude, for a positive scale
    # the value itself).
    assert fields["score_scale_log2"] == f32(expected_log2)
    if scale == 0.07216878364870323:
        assert fields["score_scale_log2"] != f32(f32(scale) * f32(1.4426950408889634))


LOG2E = 1.4426950408889634
KERNEL_SCALE_CASES = [
    # softmax_scale -> score_scale_log2, query_factor, lse_scale as the kernels apply them
    ("positive", 0.04, f32(0.04 * LOG2E), 1.0, f32(0.04)),
    ("negative", -0.04, f32(0.04 * LOG2E), -1.0, f32(0.04)),
    ("zero", 0.0, f32(LOG2E), 0.0, 1.0),
    ("rounds-to-zero", 1e-46, f32(LOG2E), 0.0, 1.0),
    ("huge", 1e30, 2.0**80, 1.0, f32(1e30)),
    ("negative-huge", -1e30, 2.0**80, -1.0, f32(1e30)),
]


@pytest.mark.parametrize("scale,score_scale_log2,query_factor,lse_scale", [c[1:] for c in KERNEL_SCALE_CASES],
                         ids=[c[0] for c in KERNEL_SCALE_CASES])
def test_record_kernel_scales(scale, score_scale_log2, query_factor, lse_scale):
    args = valid_args()
    args["softmax_scale"] = scale
    fields = record(args)
    assert (fields["score_scale_log2"], fields["query_factor"], fields["lse_scale"]) == (
        score_scale_log2, query_factor, lse_scale)


def test_record_text_is_the_field_list():
    """The record text names every field of the module's field list once, in its order, the
    scales the kernels apply included."""
    valid = valid_args()
    text = SIM._mha_fwd_kvcache_mla_record(*[valid[k] for k in ARG_ORDER])
    assert [item.split("=")[0] for item in text.split()] == list(record_fields())
    assert {"score_scale_log2", "query_factor", "lse_scale"} <= set(record_fields())
    assert set(record_fields().values()) == {"integer", "flag", "scale", "pointer"}


NONZERO = object()  # an allocation of the operator's


def expected_record(args):
    """Every field of the record of valid_args(seqlen_q=2, heads=8, heads_k=2) with
    is_causal_ True and a negative scale."""
    q, kc, bt = args["q"], args["kcache"], args["block_table"]
    folded = q.view(2, 2, 2, 4, 576).transpose(2, 3).reshape(2, 8, 2, 576)
    scale = args["softmax_scale"]
    return {
        "batch_size": 2, "seqlen_q": 8, "head_size": 576, "d_v": 512, "num_heads": 2, "heads_per_head_k": 1,
        "num_groups": 4, "is_causal": 1, "softmax_scale": f32(scale), "softmax_scale_log2": f32(scale * LOG2E),
        "seqlens_k_ptr": args["seqlens_k"].data_ptr(), "q_ptr": NONZERO, "k_ptr": kc.data_ptr(),
        "v_ptr": kc.data_ptr(), "out_ptr": NONZERO, "softmax_lse_ptr": NONZERO,
        "q_batch_stride": folded.stride(0), "k_batch_stride": kc.stride(0), "v_batch_stride": kc.stride(0),
        "out_batch_stride": 8 * 2 * 512, "q_row_stride": folded.stride(1), "k_row_stride": kc.stride(1),
        "v_row_stride": kc.stride(1), "out_row_stride": 2 * 512, "q_head_stride": folded.stride(2),
        "k_head_stride": kc.stride(2), "v_head_stride": kc.stride(2), "out_head_stride": 512,
        "block_table_ptr": bt.data_ptr(), "block_table_batch_stride": bt.stride(0), "page_block_size": 64,
        "tile_scheduler_metadata_ptr": args["tile_scheduler_metadata"].data_ptr(), "num_sm_parts": 4,
        "num_splits_ptr": args["num_splits"].data_ptr(), "softmax_lse_accum_ptr": NONZERO,
        "out_accum_ptr": NONZERO, "num_blocks": kc.shape[0], "block_table_cols": bt.shape[1],
        "num_accum_slots": 2 + 4, "score_scale_log2": f32(-scale * LOG2E), "query_factor": -1.0,
        "lse_scale": f32(-scale), "indices_ptr": 0, "indices_row_stride": 0, "topk": 0, "topk_length_ptr": 0,
        "tokens_per_sequence": 0,
    }


def test_every_record_field_as_filled():
    """Each field of the field list has its expected value here: a field added to the record
    without one fails this test."""
    args = valid_args(seqlen_q=2, heads=8, heads_k=2)
    args.update(is_causal_=True, softmax_scale=-0.05)
    fields, expected = record(args), expected_record(args)
    assert set(expected) == set(record_fields())
    for name, want in expected.items():
        if want is NONZERO:
            assert fields[name] != 0, name
        else:
            assert fields[name] == want, name


FOLD_CASES = [
    # seqlen_q, heads, heads_k, is_causal -> seqlen_q folded, num_groups, is_causal in the record
    (1, 128, 1, True, 128, 128, 0),
    (1, 128, 1, False, 128, 128, 0),
    (2, 128, 1, True, 256, 128, 1),
    (2, 128, 1, False, 256, 128, 0),
    (2, 32, 2, True, 32, 16, 1),
    (3, 4, 4, True, 3, 1, 1),
]


@pytest.mark.parametrize("seqlen_q,heads,heads_k,causal,rows,groups,causal_rec", FOLD_CASES)
def test_record_of_folded_call(seqlen_q, heads, heads_k, causal, rows, groups, causal_rec):
    args = valid_args(seqlen_q=seqlen_q, heads=heads, heads_k=heads_k)
    args["is_causal_"] = causal
    fields = record(args)
    kc = args["kcache"]
    assert (fields["batch_size"], fields["seqlen_q"], fields["num_heads"], fields["num_groups"]) == (
        2, rows, heads_k, groups)
    assert (fields["heads_per_head_k"], fields["is_causal"], fields["head_size"], fields["d_v"]) == (
        1, causal_rec, 576, 512)
    assert (fields["page_block_size"], fields["num_sm_parts"]) == (64, 4)
    # Folded q: row r of key head k is position r // groups of head k * groups + r % groups.
    q = args["q"]
    folded = q.view(2, seqlen_q, heads_k, groups, 576).transpose(2, 3).reshape(2, rows, heads_k, 576)
    if heads_k == 1:
        assert fields["q_ptr"] == q.data_ptr()  # the fold is a view
    assert (fields["q_batch_stride"], fields["q_row_stride"], fields["q_head_stride"]) == (
        folded.stride(0), folded.stride(1), folded.stride(2))
    # The cache is used in place; its value view shares pointer and strides.
    assert fields["k_ptr"] == fields["v_ptr"] == kc.data_ptr()
    assert (fields["k_batch_stride"], fields["k_row_stride"], fields["k_head_stride"]) == kc.stride()[:3]
    assert (fields["v_batch_stride"], fields["v_row_stride"], fields["v_head_stride"]) == kc.stride()[:3]
    # out is allocated contiguous as [batch, rows, heads_k, 512].
    assert (fields["out_batch_stride"], fields["out_row_stride"], fields["out_head_stride"]) == (
        rows * heads_k * 512, heads_k * 512, 512)
    assert fields["seqlens_k_ptr"] == args["seqlens_k"].data_ptr()
    assert fields["block_table_ptr"] == args["block_table"].data_ptr()
    assert fields["block_table_batch_stride"] == 2
    assert fields["tile_scheduler_metadata_ptr"] == args["tile_scheduler_metadata"].data_ptr()
    assert fields["num_splits_ptr"] == args["num_splits"].data_ptr()
    for name in ("out_ptr", "softmax_lse_ptr", "softmax_lse_accum_ptr", "out_accum_ptr"):
        assert fields[name] != 0


def test_value_view_with_other_strides_of_size_one_dimensions():
    """Strides of size-1 dimensions carry no layout: such a view of the first 512 columns passes."""
    args = valid_args(batch=1)
    kc = args["kcache"][:1]
    args.update(kcache=kc, vcache_=kc.as_strided((1, 64, 1, 512), (7, 576, 99, 1)),
                block_table=torch.zeros(1, 1, dtype=torch.int32))
    assert record(args)["v_ptr"] == kc.data_ptr()


def test_record_without_vcache_uses_kcache():
    args = valid_args()
    args["vcache_"] = None
    fields = record(args)
    assert fields["v_ptr"] == fields["k_ptr"] == args["kcache"].data_ptr()


# ------------------------------------------------------------------- end to end, against the reference

E2E_CASES = [
    # id, key lengths, seqlen_q, heads, heads_k, dtype, causal, simulated SMs
    ("edges-bf16", [0, 1, 63, 64, 65, 130], 1, 16, 1, torch.bfloat16, False, 132),
    ("edges-fp16-causal", [0, 1, 63, 64, 65, 130], 2, 16, 1, torch.float16, True, 132),
    ("fold-128-heads-q1", [700, 130], 1, 128, 1, torch.bfloat16, True, 132),
    ("fold-128-heads-q2-causal", [700, 130], 2, 128, 1, torch.bfloat16, True, 132),
    ("two-key-heads", [300, 65, 1], 2, 8, 2, torch.float16, False, 132),
    ("overview-example", [1000, 3000], 1, 128, 1, torch.bfloat16, True, 132),  # 66 parts, splits 8 and 24
    ("one-part", [2000, 64, 5], 1, 16, 1, torch.bfloat16, False, 1),
    ("160-parts", [2000, 64, 5], 2, 32, 1, torch.float16, True, 160),
]


@pytest.mark.parametrize("seqlens,seqlen_q,heads,heads_k,dtype,causal,sms", [c[1:] for c in E2E_CASES],
                         ids=[c[0] for c in E2E_CASES])
def test_against_reference(seqlens, seqlen_q, heads, heads_k, dtype, causal, sms):
    vesk_mla.set_sim_device_properties(9, 0, sms)
    inputs = make_decode_inputs(seqlens, seqlen_q, heads, heads_k, dtype, "cpu", seed=len(seqlens) + heads)
    q_before = inputs["q"].clone()
    tsm, num_splits = vesk_mla.get_mla_metadata(inputs["seqlens_k"], seqlen_q * heads // heads_k, heads_k)
    out, lse = vesk_mla.mha_fwd_kvcache_mla(inputs["q"], inputs["kcache"], inputs["seqlens_k"],
                                            inputs["block_table"], tsm, num_splits, is_causal=causal, softmax_scale=SCALE)
    assert out.shape == (len(seqlens), seqlen_q, heads, 512) and out.dtype == dtype
    assert lse.shape == (len(seqlens), heads, seqlen_q) and lse.dtype == torch.float32
    assert torch.equal(inputs["q"], q_before) and inputs["q"].shape == q_before.shape
    ref_out, ref_lse = vesk_mla.mla_decode_reference(inputs["q"], inputs["kcache"], inputs["seqlens_k"],
                                                     inputs["block_table"], is_causal=causal)
    scale = max(ref_out.abs().max().item(), 1.0)
    torch.testing.assert_close(out.double(), ref_out, **vesk_mla.output_tolerance(dtype, scale))
    torch.testing.assert_close(lse.double(), ref_lse, **vesk_mla.lse_tolerance())
    # Empty rows (key length 0, or causal rows that see no key): zero output and +inf.
    empty = torch.isposinf(ref_lse)
    assert torch.equal(torch.isposinf(lse), empty)
    assert (out.permute(0, 2, 1, 3)[empty] == 0).all()


def test_softmax_scale_has_no_default_and_is_the_one_given():
    """No silent 1/sqrt(576): the wrappers require the model's scale, and the one given is used."""
    inputs = make_decode_inputs([130], 1, 16, 1, torch.bfloat16, "cpu", seed=5)
    tsm, ns = vesk_mla.get_mla_metadata(inputs["seqlens_k"], 16, 1)
    args = (inputs["q"], inputs["kcache"], inputs["seqlens_k"], inputs["block_table"], tsm, ns)
    with pytest.raises(TypeError, match="softmax_scale"):
        vesk_mla.mha_fwd_kvcache_mla(*args)
    indices = torch.zeros(1, 1, 4, dtype=torch.int32)
    with pytest.raises(TypeError, match="softmax_scale"):
        vesk_mla.mha_fwd_kvcache_mla_sparse(inputs["q"], inputs["kcache"], indices,
                                            *vesk_mla.get_sparse_mla_metadata(indices, 16))
    scale = 192 ** -0.5  # an un-absorbed query/key head size of 128 + 64
    out, lse = vesk_mla.mha_fwd_kvcache_mla(*args, softmax_scale=scale)
    ref_out, ref_lse = vesk_mla.mla_decode_reference(*args[:4], softmax_scale=scale)
    torch.testing.assert_close(out.double(), ref_out, **vesk_mla.output_tolerance(torch.bfloat16, 1.0))
    torch.testing.assert_close(lse.double(), ref_lse, **vesk_mla.lse_tolerance())


def test_strided_inputs_against_reference():
    """Every stride of the record reaches the kernels: queries with every other head, a cache with
    padded rows, a page table with padded rows, and the value cache as an explicit view."""
    seqlens, dtype = [200, 64, 1], torch.bfloat16
    dense = make_decode_inputs(seqlens, 2, 16, 1, dtype, "cpu", seed=11)
    q = torch.zeros(3, 2, 32, 576, dtype=dtype)[:, :, ::2]
    q.copy_(dense["q"])
    kcache = torch.zeros(*dense["kcache"].shape[:3], 640, dtype=dtype)[..., :576]
    kcache.copy_(dense["kcache"])
    block_table = torch.zeros(3, dense["block_table"].shape[1] + 5, dtype=torch.int32)[:, :-5]
    block_table.copy_(dense["block_table"])
    tsm, ns = vesk_mla.get_mla_metadata(dense["seqlens_k"], 32, 1)
    fields = record({"q": q, "kcache": kcache, "vcache_": kcache[..., :512], "head_size_v": 512,
                     "seqlens_k": dense["seqlens_k"], "block_table": block_table, "softmax_scale": 0.04,
                     "is_causal_": True, "tile_scheduler_metadata": tsm, "num_splits": ns})
    assert (fields["q_row_stride"], fields["k_row_stride"], fields["block_table_batch_stride"]) == (
        2 * 576, 640, block_table.shape[1] + 5)
    out, lse = vesk_mla.mha_fwd_kvcache_mla(q, kcache, dense["seqlens_k"], block_table, tsm, ns,
                                            softmax_scale=0.04, is_causal=True, vcache=kcache[..., :512])
    ref_out, ref_lse = vesk_mla.mla_decode_reference(dense["q"], dense["kcache"], dense["seqlens_k"],
                                                     dense["block_table"], softmax_scale=0.04, is_causal=True)
    torch.testing.assert_close(out.double(), ref_out,
                               **vesk_mla.output_tolerance(dtype, max(ref_out.abs().max().item(), 1.0)))
    torch.testing.assert_close(lse.double(), ref_lse, **vesk_mla.lse_tolerance())
