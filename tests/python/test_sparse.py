"""Sparse attention (mha_fwd_kvcache_mla_sparse) on the simulated device: results against the
float64 reference over a table of cases, the FP8 path against the 16-bit path, the dense
operator's result when the indices name every token in order, and the handling of bad input."""

import pytest
import torch

import vesk_mla
from fake_calls import fake_call, fake_error, real_error
from vesk_mla.reference import dequantize_fp8_cache
from vesk_mla.workload import make_decode_inputs, make_sparse_inputs, sequence_slots

SCALE = 1 / 24  # 576 ** -0.5, the reference's default scale

FP8 = torch.float8_e4m3fn
BF16, FP16 = torch.bfloat16, torch.float16


@pytest.fixture(autouse=True)
def requires_sim_module():
    assert vesk_mla.sim_module_loaded(), vesk_mla._sim_load_error


def call(inputs, topk_length=None, heads=None, plan=None):
    q, indices = inputs["q"], inputs["indices"]
    tsm, num_splits = plan or vesk_mla.get_sparse_mla_metadata(indices, q.shape[2], topk_length)
    return vesk_mla.mha_fwd_kvcache_mla_sparse(q, inputs["kcache"], indices, tsm, num_splits,
                                               topk_length=topk_length, softmax_scale=SCALE)


def assert_matches_reference(inputs, out, lse, topk_length=None):
    q, kcache, indices = inputs["q"], inputs["kcache"], inputs["indices"]
    ref_out, ref_lse = vesk_mla.mla_sparse_reference(q, kcache, indices, topk_length)
    dtype = q.dtype
    if kcache.dtype == FP8:
        values = torch.nan_to_num(dequantize_fp8_cache(kcache)[..., :512], nan=0.0)
        bound = vesk_mla.sparse_score_bound(q, kcache, indices, topk_length)
        out_tol = vesk_mla.output_tolerance(dtype, max(1.0, values.abs().max().item()), FP8, score_bound=bound)
        lse_tol = vesk_mla.lse_tolerance(dtype, FP8, score_bound=bound)
    else:
        out_tol = vesk_mla.output_tolerance(dtype, max(1.0, ref_out.abs().max().item()))
        lse_tol = vesk_mla.lse_tolerance()
    assert out.dtype == dtype and out.shape == ref_out.shape and lse.shape == ref_lse.shape
    torch.testing.assert_close(out.double(), ref_out, **out_tol)
    assert torch.equal(torch.isposinf(lse), torch.isposinf(ref_lse))
    finite = torch.isfinite(ref_lse)
    torch.testing.assert_close(lse.double()[finite], ref_lse[finite], **lse_tol)
    return ref_out, ref_lse


# (sequence lengths, seqlen_q, heads, topk, topk_length, fraction of negatives, negatives at the
# end, query type, cache, multiprocessors): topk 1, 63, 64, 65 and 2048; negatives scattered and
# at the end; topk_length shorter than topk and 0; one and two query tokens (each its own
# indices); 8, 16, 32, 64 and 128 heads (at most 32: the small-row kernel, N = 16 or 32; 16 and 32
# with each query type over each cache); one part (every pair whole in it) and 160 parts (pairs cut
# into splits, merged by the combine kernel).
CASES = [
    ([100], 1, 128, 1, None, 0.0, 0, BF16, None, 132),
    ([90, 200], 1, 64, 63, None, 0.1, 0, FP16, FP8, 132),
    ([150, 64], 2, 32, 64, [64, 20], 0.05, 0, BF16, None, 132),
    ([300], 2, 16, 65, None, 0.0, 9, FP16, None, 132),
    ([100, 100, 100], 1, 64, 64, [0, 64, 10], 0.1, 0, BF16, FP8, 132),
    ([500, 300], 2, 128, 200, [200, 150], 0.05, 3, FP16, FP8, 2),  # one part
    ([2100], 1, 128, 2048, None, 0.02, 0, BF16, FP8, 132),
    ([2048, 3000], 1, 128, 2048, [2048, 1000], 0.02, 5, FP16, None, 132),
    ([700, 1500], 2, 16, 640, [640, 333], 0.05, 0, BF16, None, 160),
    ([1200], 1, 32, 1024, None, 0.3, 0, FP16, FP8, 160),
    ([90, 200], 1, 8, 63, None, 0.1, 0, BF16, FP8, 132),
    ([300, 65], 1, 8, 130, [130, 0], 0.05, 2, FP16, None, 160),
    ([150], 2, 16, 64, None, 0.05, 0, BF16, FP8, 132),
    ([400, 129], 1, 16, 256, [256, 100], 0.1, 0, FP16, FP8, 160),
    ([200], 1, 32, 65, None, 0.0, 4, FP16, None, 132),
    ([500, 70], 2, 32, 128, [128, 70], 0.05, 0, BF16, FP8, 2),  # one part
]


def case_id(c):
    seqlens, seqlen_q, heads, topk, length, _, _, dtype, kv, sms = c
    return (f"{len(seqlens)}x{seqlen_q}-h{heads}-k{topk}{'-len' if length else ''}-"
            f"{'bf16' if dtype == BF16 else 'fp16'}-{'fp8' if kv else '16bit'}-{sms}sm")


@pytest.mark.parametrize("case", CASES, ids=case_id)
def test_sparse_attention_matches_the_reference(case):
    seqlens, seqlen_q, heads, topk, length, negatives, at_end, dtype, kv, sms = case
    vesk_mla.set_sim_device_properties(9, 0, sms)
    inputs = make_sparse_inputs(seqlens, seqlen_q, heads, topk, dtype, "cpu", seed=len(seqlens) + topk, kv_dtype=kv,
                                negatives=negatives, negatives_at_end=at_end)
    topk_length = None if length is None else torch.tensor(length, dtype=torch.int32)
    out, lse = call(inputs, topk_length)
    _, ref_lse = assert_matches_reference(inputs, out, lse, topk_length)
    if length is not None and 0 in length:  # a sequence without keys: output 0, lse +inf
        b = length.index(0)
        assert torch.equal(out[b], torch.zeros_like(out[b])) and torch.isposinf(lse[b]).all()


def test_the_table_cuts_pairs_into_splits_and_keeps_others_whole():
    """The 160-part and the 1-part cases exercise the combine kernel and whole pairs."""
    vesk_mla.set_sim_device_properties(9, 0, 160)
    indices = torch.zeros(2, 2, 640, dtype=torch.int32)
    _, num_splits = vesk_mla.get_sparse_mla_metadata(indices, 16, torch.tensor([640, 333], dtype=torch.int32))
    assert (num_splits.diff() > 1).all()
    vesk_mla.set_sim_device_properties(9, 0, 2)  # 128 heads: two query tiles, one part
    tsm, num_splits = vesk_mla.get_sparse_mla_metadata(indices, 128)
    assert tsm.shape[0] == 1
    assert num_splits.tolist() == [0, 1, 2, 3, 4]


@pytest.mark.parametrize("kv", [None, FP8], ids=["16bit", "fp8"])
def test_prefill_shaped_batch_of_tokens_with_their_own_indices(kv):
    """A prefill of T tokens: batch T, seqlen_q 1; token i names up to topk distinct slots among
    the first i + 1 tokens of one cache (the rest -1), as a causal indexer does."""
    tokens, topk = 300, 64
    dense = make_decode_inputs([tokens], 1, 64, 1, BF16, "cpu", seed=7)
    slots = sequence_slots(dense["block_table"], tokens, 0)
    gen = torch.Generator().manual_seed(8)
    indices = torch.full((tokens, 1, topk), -1, dtype=torch.int32)
    for i in range(tokens):
        chosen = slots[: i + 1][torch.randperm(i + 1, generator=gen)[:topk]]
        indices[i, 0, : chosen.numel()] = chosen.to(torch.int32)
    q = torch.randn(tokens, 1, 64, 576, generator=gen).to(BF16)
    kcache = dense["kcache"] if kv is None else vesk_mla.workload.to_fp8_cache(dense["kcache"])
    inputs = {"q": q, "kcache": kcache, "indices": indices}
    out, lse = call(inputs)
    assert_matches_reference(inputs, out, lse)


def rounded_cache(kcache_fp8, dtype):
    """The 16-bit cache the FP8 kernel computes with: every latent value float32(e4m3) x scale
    (one float32 product) rounded once to dtype, rope values bfloat16 rounded to dtype."""
    raw = kcache_fp8.view(torch.uint8)
    codes = raw[..., :512].contiguous().view(FP8).float()
    scales = raw[..., 512:528].contiguous().view(torch.float32)
    latent = (codes.reshape(*codes.shape[:-1], 4, 128) * scales.unsqueeze(-1)).reshape(*codes.shape[:-1], 512)
    rope = raw[..., 528:].contiguous().view(torch.bfloat16).float()
    return torch.cat([latent.to(dtype), rope.to(dtype)], dim=-1)


# (sequence lengths, seqlen_q, heads, topk, topk_length, multiprocessors): pairs cut across 160
# parts; and 1, 2 and 4 parts, where every part walks many key tiles, so the copies issued inside
# the loop for later tiles (FP8 pieces, rope groups) carry the keys; padded and small-row kernel.
BIT_FOR_BIT_CASES = [
    ([400, 250], 2, 64, 300, [300, 77], 160),
    ([600, 300], 1, 64, 512, [512, 200], 1),
    ([500], 2, 128, 384, None, 2),
    ([700, 200], 1, 32, 448, [448, 130], 4),
]


@pytest.mark.parametrize("case", BIT_FOR_BIT_CASES, ids=lambda c: f"{len(c[0])}x{c[1]}-h{c[2]}-k{c[3]}-{c[5]}sm")
@pytest.mark.parametrize("dtype", [BF16, FP16], ids=["bf16", "fp16"])
def test_fp8_path_is_the_16bit_path_over_the_dequantised_cache_bit_for_bit(dtype, case):
    seqlens, seqlen_q, heads, topk, length, sms = case
    vesk_mla.set_sim_device_properties(9, 0, sms)
    inputs = make_sparse_inputs(seqlens, seqlen_q, heads, topk, dtype, "cpu", seed=11, kv_dtype=FP8, negatives=0.05)
    topk_length = None if length is None else torch.tensor(length, dtype=torch.int32)
    out8, lse8 = call(inputs, topk_length)
    out16, lse16 = call(dict(inputs, kcache=rounded_cache(inputs["kcache"], dtype)), topk_length)
    assert not out8.isnan().any()
    assert torch.equal(out8, out16) and torch.equal(lse8, lse16)


@pytest.mark.parametrize("kv", [None, FP8], ids=["16bit", "fp8"])
@pytest.mark.parametrize("sms", [132, 160], ids=lambda s: f"{s}sm")
@pytest.mark.parametrize("heads", [128, 16], ids=lambda h: f"h{h}")
def test_indices_naming_every_token_in_order_give_the_dense_result_bit_for_bit(kv, sms, heads):
    """One query token per sequence: the pairs are the sequences, the plans are equal and the
    key tiles hold the same rows in the same order, so every operation is the dense kernel's (the
    padded one at 128 heads, the small-row one at 16)."""
    vesk_mla.set_sim_device_properties(9, 0, sms)
    seqlens = [1000, 65, 2048, 1]
    dense = make_decode_inputs(seqlens, 1, heads, 1, FP16, "cpu", seed=5, kv_dtype=kv)
    topk = max(seqlens)
    indices = torch.full((len(seqlens), 1, topk), -1, dtype=torch.int32)
    for b, n in enumerate(seqlens):
        indices[b, 0, :n] = sequence_slots(dense["block_table"], n, b).to(torch.int32)
    seqlens_k = dense["seqlens_k"]
    tsm, num_splits = vesk_mla.get_mla_metadata(seqlens_k, heads, 1)
    out_d, lse_d = vesk_mla.mha_fwd_kvcache_mla(dense["q"], dense["kcache"], seqlens_k, dense["block_table"], tsm,
                                                num_splits, softmax_scale=SCALE)
    sparse_plan = vesk_mla.get_sparse_mla_metadata(indices, heads, seqlens_k)
    assert torch.equal(sparse_plan[0], tsm) and torch.equal(sparse_plan[1], num_splits)
    out_s, lse_s = vesk_mla.mha_fwd_kvcache_mla_sparse(dense["q"], dense["kcache"], indices, *sparse_plan,
                                                       topk_length=seqlens_k, softmax_scale=SCALE)
    assert torch.equal(out_s, out_d) and torch.equal(lse_s, lse_d)


def test_a_repeated_entry_counts_twice():
    """Each entry is one key: a slot named twice weighs twice (the reference does the same), and
    the order of the entries changes nothing beyond rounding."""
    inputs = make_sparse_inputs([200], 1, 16, 64, BF16, "cpu", seed=12, negatives=0.0)
    row = inputs["indices"][0, 0]
    row[32:] = row[:32]  # every slot twice
    out, lse = call(inputs)
    ref_out, ref_lse = assert_matches_reference(inputs, out, lse)
    once_out, once_lse = vesk_mla.mla_sparse_reference(inputs["q"], inputs["kcache"], inputs["indices"][..., :32])
    torch.testing.assert_close(ref_out, once_out)
    torch.testing.assert_close(ref_lse, once_lse + torch.log(torch.tensor(2.0, dtype=torch.float64)))


@pytest.mark.parametrize("kv", [None, FP8], ids=["16bit", "fp8"])
def test_rows_no_index_names_never_matter(kv):
    """NaN in every cache row that no key of the call names (slots of the sequences' own pages
    included) gives the result of zeros there, bit for bit."""
    inputs = make_sparse_inputs([300, 150], 2, 32, 100, FP16, "cpu", seed=13, kv_dtype=kv, negatives=0.1)
    topk_length = torch.tensor([100, 60], dtype=torch.int32)
    raw = inputs["kcache"].view(torch.uint8) if kv else inputs["kcache"]
    rows = raw.reshape(-1, raw.shape[-1])
    named = torch.zeros(rows.shape[0], dtype=torch.bool)
    for b, n in enumerate(topk_length.tolist()):
        keys = inputs["indices"][b, :, :n]
        named[keys[keys >= 0].long()] = True
    assert (~named).any()
    results = []
    for fill in (0xFF if kv else float("nan"), 0):
        cache = rows.clone()
        cache[~named] = fill
        cache = cache.reshape(raw.shape)
        results.append(call(dict(inputs, kcache=cache.view(FP8) if kv else cache), topk_length))
    assert not results[0][0].isnan().any()
    for a, b in zip(*results):
        assert torch.equal(a, b)


def bad_slot_inputs():
    inputs = make_sparse_inputs([200, 130], 2, 16, 64, BF16, "cpu", seed=14, negatives=0.1)
    num_slots = inputs["kcache"].shape[0] * 64
    inputs["indices"][1, 0, 40] = num_slots + 5  # a key of pair (1, 0)
    inputs["indices"][1, 1, 63] = num_slots  # past topk_length[1] = 50: no key, never read
    return inputs, torch.tensor([64, 50], dtype=torch.int32), num_slots


def test_checked_mode_names_the_first_slot_past_the_cache(monkeypatch):
    monkeypatch.setenv("VESK_MLA_CHECKED", "1")
    inputs, topk_length, num_slots = bad_slot_inputs()
    inputs["indices"][1, 1, 2] = -7  # a negative entry is no key, not a fault
    with pytest.raises(RuntimeError, match=rf"indices\[1\]\[0\]\[40\] = {num_slots + 5} is not a slot of kcache "
                                           rf"\(num_blocks x 64 = {num_slots} slots\)"):
        call(inputs, topk_length)
    inputs["indices"][1, 0, 40] = int(sequence_slots(inputs["block_table"], 130, 1)[7])
    out, lse = call(inputs, topk_length)  # the entry past topk_length is not checked
    assert_matches_reference(inputs, out, lse, topk_length)


def test_unchecked_a_slot_past_the_cache_makes_its_token_nan_and_nothing_else(monkeypatch):
    monkeypatch.setenv("VESK_MLA_CHECKED", "0")
    inputs, topk_length, _ = bad_slot_inputs()
    out, lse = call(inputs, topk_length)
    assert out[1, 0].isnan().all() and lse[1, :, 0].isnan().all()
    inputs["indices"][1, 0, 40] = -1
    ref_out, ref_lse = vesk_mla.mla_sparse_reference(inputs["q"], inputs["kcache"], inputs["indices"], topk_length)
    keep = torch.ones(2, 2, dtype=torch.bool)
    keep[1, 0] = False
    torch.testing.assert_close(out[keep].double(), ref_out[keep], **vesk_mla.output_tolerance(BF16, 8.0))
    torch.testing.assert_close(lse.transpose(1, 2)[keep].double(), ref_lse.transpose(1, 2)[keep],
                               **vesk_mla.lse_tolerance())


@pytest.mark.parametrize("bad", [65, 2**31 - 1, -1, -64, -(2**31)])
def test_topk_length_outside_zero_to_topk(monkeypatch, bad):
    """Checked mode refuses it; unchecked that sequence's rows come out NaN, the others keep
    theirs (the plan is made from the same values, as a caller would)."""
    inputs = make_sparse_inputs([200, 130], 1, 16, 64, BF16, "cpu", seed=15)
    topk_length = torch.tensor([64, bad], dtype=torch.int32)
    plan = vesk_mla.get_sparse_mla_metadata(inputs["indices"], 16, torch.tensor([64, 0], dtype=torch.int32))
    monkeypatch.setenv("VESK_MLA_CHECKED", "1")
    with pytest.raises(RuntimeError, match=rf"topk_length\[1\] = {bad} is not within \[0, topk = 64\]"):
        call(inputs, topk_length, plan=plan)
    monkeypatch.setenv("VESK_MLA_CHECKED", "0")
    out, lse = call(inputs, topk_length, plan=plan)
    assert out[1].isnan().all() and lse[1].isnan().all()
    ref_out, ref_lse = vesk_mla.mla_sparse_reference(inputs["q"][:1], inputs["kcache"], inputs["indices"][:1])
    torch.testing.assert_close(out[:1].double(), ref_out, **vesk_mla.output_tolerance(BF16, 8.0))


def test_a_stale_plan_is_caught(monkeypatch):
    """A plan of other top-k lengths: checked mode names the first entry that differs;
    unchecked, the pairs whose part records do not fit come out NaN, and nothing else is read."""
    inputs = make_sparse_inputs([300, 300], 1, 64, 256, FP16, "cpu", seed=16)
    topk_length = torch.tensor([256, 200], dtype=torch.int32)
    stale = vesk_mla.get_sparse_mla_metadata(inputs["indices"], 64, torch.tensor([256, 100], dtype=torch.int32))
    monkeypatch.setenv("VESK_MLA_CHECKED", "1")
    with pytest.raises(RuntimeError, match=r"does not match a fresh plan of the \(sequence, token\) pairs' key "
                                           r"counts \(expected .*the plan was made for other key lengths"):
        call(inputs, topk_length, plan=stale)
    monkeypatch.setenv("VESK_MLA_CHECKED", "0")
    out, _ = call(inputs, topk_length, plan=stale)
    assert out[1].isnan().all()


def valid_call_args():
    q = torch.zeros(2, 1, 16, 576, dtype=BF16)
    kcache = torch.zeros(4, 64, 1, 576, dtype=BF16)
    indices = torch.zeros(2, 1, 8, dtype=torch.int32)
    tsm, num_splits = vesk_mla.get_sparse_mla_metadata(indices, 16)
    return {"q": q, "kcache": kcache, "indices": indices, "topk_length": None, "softmax_scale": 0.5,
            "tile_scheduler_metadata": tsm, "num_splits": num_splits}


SIM_OP = getattr(torch.ops, vesk_mla.SIM_NAMESPACE).mha_fwd_kvcache_mla_sparse.default
ARG_ORDER = ["q", "kcache", "indices", "topk_length", "softmax_scale", "tile_scheduler_metadata", "num_splits"]

# (what changes, message): every refusal of the operator, in its order of checks.
BAD_ARGUMENTS = [
    ({"q": lambda a: a["q"].float()}, "q must have dtype torch.bfloat16 or torch.float16"),
    ({"kcache": lambda a: a["kcache"][0]}, "kcache must have shape"),
    ({"kcache": lambda a: a["kcache"].half()}, "kcache must have q's dtype, or dtype torch.float8_e4m3fn"),
    ({"q": lambda a: a["q"][0]}, r"q must have shape \(batch_size, seqlen_q, num_heads, 576\)"),
    ({"q": lambda a: a["q"][..., :512]}, "q must have head size 576, got 512"),
    ({"q": lambda a: a["q"][:, :0]}, "q must have at least one sequence, query token and head"),
    ({"kcache": lambda a: torch.zeros(4, 64, 2, 576, dtype=BF16)}, r"kcache must have shape \(num_blocks, 64, 1, 576\)"),
    ({"kcache": lambda a: torch.zeros(4, 64, 1, 576, dtype=FP8)},
     "kcache of dtype Float8_e4m3fn is the FP8 cache, whose rows are 656 bytes .*got rows of 576"),
    # Page counts past int32 (zero-stride views, no memory behind the pages): refused, not narrowed.
    ({"kcache": lambda a: a["kcache"][:1].expand(2**31, -1, -1, -1)},
     "kcache must have at most 2147483647 pages \\(kcache.size\\(0\\)\\), got 2147483648"),
    ({"kcache": lambda a: a["kcache"][:1].expand(2**32 + 3, -1, -1, -1)},
     "kcache must have at most 2147483647 pages \\(kcache.size\\(0\\)\\), got 4294967299"),
    ({"kcache": lambda a: torch.zeros(4, 32, 1, 576, dtype=BF16)}, r"kcache must have shape \(num_blocks, 64, 1, 576\)"),
    ({"indices": lambda a: a["indices"].long()}, "indices must have dtype torch.int32"),
    ({"indices": lambda a: a["indices"][0]}, r"indices must have shape \(batch_size, seqlen_q, topk\), got 2"),
    ({"indices": lambda a: a["indices"][:1]}, r"indices must have shape \(batch_size, seqlen_q, topk\) = \(2, 1, topk\)"),
    ({"indices": lambda a: a["indices"][..., :0]}, r"indices must hold at least one entry per token \(topk > 0\)"),
    ({"indices": lambda a: torch.zeros(2, 1, 16, dtype=torch.int32)[..., ::2]},
     "indices must have contiguous last dimension"),
    ({"topk_length": lambda a: torch.zeros(2, dtype=torch.int64)}, "topk_length must have dtype torch.int32"),
    ({"topk_length": lambda a: torch.zeros(3, dtype=torch.int32)}, r"topk_length must have shape \(batch_size\) = \(2\)"),
    ({"topk_length": lambda a: torch.zeros(4, dtype=torch.int32)[::2]}, "topk_length must be contiguous"),
    ({"q": lambda a: torch.zeros(2, 1, 16, 584, dtype=BF16)[..., 1:577]},
     "q and kcache must start on 16-byte boundaries"),
    ({"tile_scheduler_metadata": lambda a: a["tile_scheduler_metadata"][0]},
     "tile_scheduler_metadata must have shape"),
    ({"tile_scheduler_metadata": lambda a: torch.zeros(161, 8, dtype=torch.int32)},
     "tile_scheduler_metadata must have between 1 and 160 scheduler parts, got 161"),
    ({"num_splits": lambda a: a["num_splits"][:2]}, r"num_splits must hold at least batch_size \* seqlen_q \+ 1"),
    # Two and three query tokens, where batch_size + 1 entries are fewer than batch_size * seqlen_q + 1.
    *[({"q": lambda a, n=n: torch.zeros(2, n, 16, 576, dtype=BF16),
        "indices": lambda a, n=n: torch.zeros(2, n, 8, dtype=torch.int32),
        "num_splits": lambda a, n=n: torch.zeros(2 * n, dtype=torch.int32)},
       r"num_splits must hold at least batch_size \* seqlen_q \+ 1") for n in (2, 3)],
    ({"tile_scheduler_metadata": lambda a: None}, "tile_scheduler_metadata is None: pass the plan"),
    ({"num_splits": lambda a: None}, "num_splits is None: pass the plan"),
    ({"softmax_scale": lambda a: float("inf")}, "softmax_scale must be a finite float32 value, got inf"),
    ({"softmax_scale": lambda a: -1e300}, "softmax_scale must be a finite float32 value, got -1e\\+300"),
    ({"q": lambda a: torch.zeros(64, 64, 16, 576, dtype=BF16), "indices": lambda a: torch.zeros(64, 64, 8, dtype=torch.int32)},
     "batch_size \\* seqlen_q must be below 4096"),
]


@pytest.mark.parametrize("change,message", BAD_ARGUMENTS, ids=[m[:40] for _, m in BAD_ARGUMENTS])
def test_bad_arguments_raise_clear_errors(change, message):
    args = valid_call_args()
    for name, make in change.items():
        args[name] = make(args)
    with pytest.raises(RuntimeError, match=message):
        SIM_OP(*[args[k] for k in ARG_ORDER])


def test_the_valid_arguments_of_the_bad_argument_table_run():
    args = valid_call_args()
    out, lse = SIM_OP(*[args[k] for k in ARG_ORDER])
    assert out.shape == (2, 1, 16, 512) and lse.shape == (2, 16, 1)
    assert torch.equal(out, torch.zeros_like(out))  # zero keys and values: output 0


@pytest.mark.parametrize("change,message", BAD_ARGUMENTS, ids=[m[:40] for _, m in BAD_ARGUMENTS])
def test_the_fake_kernel_refuses_what_the_operator_refuses_with_its_message(change, message):
    args = valid_call_args()
    for name, make in change.items():
        args[name] = make(args)
    call_args = [args[k] for k in ARG_ORDER]
    real = real_error(SIM_OP, *call_args)
    assert real is not None and fake_error(SIM_OP, *call_args) == real


@pytest.mark.parametrize("seqlen_q,kv", [(1, None), (3, FP8)], ids=["1tok-16bit", "3tok-fp8"])
def test_the_fake_kernel_gives_the_real_shapes_dtypes_and_strides(seqlen_q, kv):
    inputs = make_sparse_inputs([100, 70], seqlen_q, 16, 32, FP16, "cpu", seed=17, kv_dtype=kv)
    topk_length = torch.tensor([32, 5], dtype=torch.int32)
    tsm, num_splits = vesk_mla.get_sparse_mla_metadata(inputs["indices"], 16, topk_length)
    call_args = (inputs["q"], inputs["kcache"], inputs["indices"], topk_length, 0.1, tsm, num_splits)
    assert fake_error(SIM_OP, *call_args) is None
    for r, f in zip(SIM_OP(*call_args), fake_call(SIM_OP, *call_args)):
        assert (f.shape, f.dtype, f.stride()) == (r.shape, r.dtype, r.stride())


def test_sparse_operator_passes_opcheck_and_a_step_traces_in_one_graph():
    inputs = make_sparse_inputs([150, 90], 2, 16, 64, BF16, "cpu", seed=18, kv_dtype=FP8)
    topk_length = torch.tensor([64, 30], dtype=torch.int32)
    tsm, num_splits = vesk_mla.get_sparse_mla_metadata(inputs["indices"], 16, topk_length)
    # Through the uint8 view: opcheck's schema test computes on the inputs, which float8 does not support.
    torch.library.opcheck(SIM_OP, (inputs["q"], inputs["kcache"].view(torch.uint8), inputs["indices"], topk_length,
                                   0.5, tsm, num_splits))
    torch._dynamo.reset()

    def step(q, kcache, indices, topk_length):
        plan = vesk_mla.get_sparse_mla_metadata(indices, q.shape[2], topk_length)
        out, lse = vesk_mla.mha_fwd_kvcache_mla_sparse(q, kcache, indices, *plan, topk_length=topk_length, softmax_scale=SCALE)
        return out.float() * 2, lse

    args = (inputs["q"], inputs["kcache"], inputs["indices"], topk_length)
    for got, want in zip(torch.compile(step, fullgraph=True)(*args), step(*args)):
        assert torch.equal(got, want)


def test_inputs_that_require_grad_give_results_without_a_derivative():
    inputs = make_sparse_inputs([100], 1, 16, 16, BF16, "cpu", seed=19)
    q = inputs["q"].float().requires_grad_().to(BF16)
    out, lse = call(dict(inputs, q=q))
    assert out.requires_grad
    with pytest.raises(RuntimeError, match="mha_fwd_kvcache_mla_sparse is inference-only and has no derivative"):
        out.float().sum().backward()
    with torch.no_grad():
        assert not call(dict(inputs, q=q))[0].requires_grad


@pytest.mark.parametrize("kv", [None, FP8], ids=["16bit", "fp8"])
def test_the_sparse_reference_is_the_dense_reference_over_the_same_keys_in_any_order(kv):
    """Indices naming every token of a sequence (in order, or shuffled with negatives among them)
    give the dense float64 reference's result: the reference gathers what the indices name."""
    seqlens = [130, 1, 64, 0]
    dense = make_decode_inputs(seqlens, 2, 8, 1, FP16, "cpu", seed=20, kv_dtype=kv)
    ref_out, ref_lse = vesk_mla.mla_decode_reference(dense["q"], dense["kcache"], dense["seqlens_k"],
                                                     dense["block_table"])
    gen = torch.Generator().manual_seed(21)
    topk = 150
    indices = torch.full((len(seqlens), 2, topk), -1, dtype=torch.int32)
    for b, n in enumerate(seqlens):
        slots = sequence_slots(dense["block_table"], n, b).to(torch.int32)
        indices[b, 0, :n] = slots
        indices[b, 1, torch.randperm(topk, generator=gen)[:n]] = slots
    out, lse = vesk_mla.mla_sparse_reference(dense["q"], dense["kcache"], indices)
    torch.testing.assert_close(out, ref_out, rtol=1e-12, atol=1e-12)
    torch.testing.assert_close(lse, ref_lse, rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("argv,status", [
    (["--topk", "100", "--seqlen-q", "2"], 0),
    (["--topk", "300", "--kv-dtype", "fp8", "--dtype", "fp16"], 0),  # longer than a sequence: topk_length
    (["--topk", "64", "--causal"], 2),
    (["--topk", "64", "--heads-k", "2"], 2),
    (["--topk", "0"], 2),
    (["--topk", "5", "--seed", str(2**64 - 1)], 0),  # the indices' generator takes seed + 1, wrapped to 64 bits
])
def test_main_job_runs_sparse_attention(argv, status):
    import os
    import subprocess
    import sys

    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    env = dict(os.environ, PYTHONPATH=os.path.join(root, "python"))
    run = subprocess.run([sys.executable, "-m", "vesk_mla", "--device", "sim", "--seqlens", "250,65,0", "--heads", "32",
                          "--sms", "16", *argv], capture_output=True, text=True, timeout=240, env=env)
    assert run.returncode == status, run.stdout + run.stderr
    if status == 0:
        assert "sparse, top-" in run.stdout and "(sequence, token) pairs" in run.stdout
        # 32 heads: a pair's 32 rows take the small-row kernel's N = 32 instance
        assert ("kernel: small-row path (sparse): 32 folded rows per (sequence, token) pair in tiles of N = 32"
                in run.stdout)
        assert "within tolerance" in run.stdout
    else:
        assert len(run.stderr.strip().splitlines()) == 1, run.stderr


def test_main_jobs_memory_check_counts_the_sparse_reference(monkeypatch):
    """A sparse step whose reference (every token's gathered keys and scores in float64) needs more
    than the memory there is is refused before anything is allocated; the dense step of the same
    shape fits."""
    from vesk_mla import __main__ as main_job
    from vesk_mla._cli import UsageError

    monkeypatch.setattr(main_job, "_available_host_bytes", lambda: 4 * 2**30)
    shape = ([2048] * 8, 64, 128, 1, BF16, "sim")
    main_job.check_fits(*shape)
    with pytest.raises(UsageError, match=r"the shape needs about \d+\.\d GiB of host memory, 4\.0 GiB are available"):
        main_job.check_fits(*shape, topk=2048)


def test_checked_mode_refuses_a_plan_for_another_head_count(monkeypatch):
    """A plan of the same key counts for 128 heads (fewer parts) is refused in checked mode;
    unchecked it is a valid plan of these pairs and gives the reference's result."""
    inputs = make_sparse_inputs([250, 65], 1, 16, 64, BF16, "cpu", seed=4)
    other = vesk_mla.get_sparse_mla_metadata(inputs["indices"], 128)
    monkeypatch.setenv("VESK_MLA_CHECKED", "1")
    with pytest.raises(RuntimeError, match=r"tile_scheduler_metadata has 66 parts, a plan of this call has 132 "
                       r"\(get_mla_metadata with num_heads_per_head_k = 16, num_heads_k = 1 .*another query length "
                       r"or head count"):
        call(inputs, plan=other)
    monkeypatch.setenv("VESK_MLA_CHECKED", "0")
    out, lse = call(inputs, plan=other)
    assert_matches_reference(inputs, out, lse)
