"""The merge of partial attention states (merge_attention_states) against the float64 merge, its
checks and fake kernel, and the sound weights of the split combine it shares: split sequences
with large scores come out exactly as one split does."""

from __future__ import annotations

import math

import pytest
import torch

import vesk_mla
from fake_calls import fake_call, fake_error, real_error
from vesk_mla.reference import merge_reference
from vesk_mla.workload import make_decode_inputs

INF, NAN = math.inf, math.nan
SIM_OPS = getattr(torch.ops, vesk_mla.SIM_NAMESPACE)
# torch's own tracing machinery still defines TorchScript methods.
pytestmark = pytest.mark.filterwarnings("ignore:`torch.jit.script_method` is deprecated:DeprecationWarning")


def make_parts(k, rows, dtype, lse_scale=4.0, lse_offset=0.0, seed=0):
    g = torch.Generator().manual_seed(seed)
    out = torch.randn(k, *rows, 512, generator=g).to(dtype)
    lse = (torch.randn(k, *rows, generator=g, dtype=torch.float64) * lse_scale + lse_offset).float()
    return out, lse


def empty_parts(out, lse):
    """Part 1 empty (+inf) everywhere, part 0 empty (-inf) in the first row, every part empty in
    the last row; empty parts carry NaN outputs, which the merge must not read."""
    lse[1] = INF
    out[1] = NAN
    lse[0].view(-1)[0] = -INF
    lse[:].view(lse.shape[0], -1)[:, -1] = INF
    out.view(out.shape[0], -1, 512)[:, -1] = NAN


def nan_parts(out, lse):
    """A NaN lse in one row of part 0 and a NaN output value in another row of part 2."""
    lse[0].view(-1)[1] = NAN
    out[2].view(-1, 512)[2, 7] = NAN


# name, dtype, parts, row shape, lse scale, lse offset, change
MERGE_CASES = [
    ("two_parts_bf16", torch.bfloat16, 2, (2, 3, 4), 4.0, 0.0, None),
    ("three_parts_fp16_far_apart", torch.float16, 3, (5,), 60.0, 0.0, None),
    ("capacity_64_float32", torch.float32, 33, (2, 16), 3.0, 0.0, None),
    ("most_parts", torch.bfloat16, 160, (3,), 2.0, 0.0, None),
    ("one_row_no_row_dims", torch.float32, 5, (), 1.0, 0.0, None),
    ("large_lse", torch.float32, 6, (4, 2), 3.0, 2.5e7, None),
    ("empty_parts", torch.float16, 3, (2, 4), 2.0, 0.0, empty_parts),
    ("nan_parts", torch.bfloat16, 4, (3, 2), 2.0, 0.0, nan_parts),
]


def merge_tolerance(dtype, k, out_parts):
    """The float32 merge of k parts (weights and sums, a few roundings per part) and one rounding
    to the element type, against the largest part value."""
    scale = out_parts.float().nan_to_num(0.0).abs().max().item()
    eps = torch.finfo(dtype).eps
    return {"atol": ((k + 4) * 2.0**-23 + eps) * scale, "rtol": eps}


@pytest.mark.parametrize("dtype,k,rows,lse_scale,lse_offset,change", [c[1:] for c in MERGE_CASES],
                         ids=[c[0] for c in MERGE_CASES])
def test_merge_against_float64_merge(dtype, k, rows, lse_scale, lse_offset, change):
    out_parts, lse_parts = make_parts(k, rows, dtype, lse_scale, lse_offset)
    if change is not None:
        change(out_parts, lse_parts)
    out, lse = vesk_mla.merge_attention_states(out_parts, lse_parts)
    ref_out, ref_lse = merge_reference(out_parts, lse_parts)
    assert out.dtype == dtype and lse.dtype == torch.float32
    assert out.shape == (*rows, 512) and lse.shape == rows
    torch.testing.assert_close(out.double(), ref_out, equal_nan=True, **merge_tolerance(dtype, k, out_parts))
    torch.testing.assert_close(lse.double(), ref_lse, equal_nan=True, **vesk_mla.lse_tolerance())
    if change is empty_parts:
        last_out, last_lse = out.view(-1, 512)[-1], lse.view(-1)[-1]
        assert torch.equal(last_out, torch.zeros_like(last_out)) and last_lse.item() == INF
    if change is nan_parts:
        nan_rows = out.view(-1, 512).isnan().any(-1).tolist()
        assert nan_rows == [i in (1, 2) for i in range(len(nan_rows))]
        assert out.view(-1, 512)[2].isnan().sum() == 1 and lse.view(-1).isnan().tolist()[1]


def test_one_part_is_returned_exactly():
    out_parts, lse_parts = make_parts(1, (3, 4), torch.bfloat16, lse_offset=1e6)
    lse_parts[0, 1, 2] = INF
    out_parts[0, 1, 2] = 0
    out, lse = vesk_mla.merge_attention_states(out_parts, lse_parts)
    assert torch.equal(out, out_parts[0]) and torch.equal(lse, lse_parts[0])


def test_attention_results_merge_in_their_own_layout():
    """Two attention calls over the two halves of the keys, merged with the lse given as
    [k, batch, seqlen_q, heads] views of the operators' [batch, heads, seqlen_q]: the result is
    the call over all keys, its lse contiguous once transposed back."""
    inputs = make_decode_inputs([300, 130], 2, 16, 1, torch.bfloat16, "cpu", seed=3)
    q, kcache, block_table = inputs["q"], inputs["kcache"], inputs["block_table"]
    # Keys 0 .. 191 of each sequence and keys 192 .. end (pages 3 on), as two calls; sequence 1
    # (130 keys) has all its keys in the first.
    head_len = torch.tensor([192, 130], dtype=torch.int32)
    tail_len = inputs["seqlens_k"] - head_len
    tail_table = torch.cat([block_table[:, 3:], block_table[:, :3]], dim=1).contiguous()
    parts = []
    for lens, table in ((head_len, block_table), (tail_len, tail_table)):
        tsm, ns = vesk_mla.get_mla_metadata(lens, 2 * 16, 1)
        parts.append(vesk_mla.mha_fwd_kvcache_mla(q, kcache, lens, table, tsm, ns, softmax_scale=0.07))
    out, lse = vesk_mla.merge_attention_states(torch.stack([p[0] for p in parts]),
                                               torch.stack([p[1] for p in parts]).transpose(-1, -2))
    lse = lse.transpose(-1, -2)
    assert lse.is_contiguous() and lse.shape == (2, 16, 2)
    # Sequence 1's tail is empty (lse +inf): its merge is the head call exactly.
    assert torch.isinf(parts[1][1][1]).all()
    assert torch.equal(out[1], parts[0][0][1]) and torch.equal(lse[1], parts[0][1][1])
    ref_out, ref_lse = vesk_mla.mla_decode_reference(q, kcache, inputs["seqlens_k"], block_table, softmax_scale=0.07)
    value_scale = kcache[..., :512].nan_to_num(0).abs().max().item()
    torch.testing.assert_close(out.double(), ref_out, **vesk_mla.output_tolerance(torch.bfloat16, value_scale))
    torch.testing.assert_close(lse.double(), ref_lse, **vesk_mla.lse_tolerance())


# ------------------------------------------------------------------ the split combine's weights

@pytest.mark.parametrize("dtype,c", [(torch.bfloat16, 1e6), (torch.float16, 65504.0)])
def test_constant_cache_gives_its_value_with_splits(dtype, c):
    """Every key and value equal to c (and the query too, for the largest scores): every score is
    equal, so the output is exactly c. Split sequences used to carry the float32 rounding of
    their large lse into the combine's weights (bf16 1e6: 11.5% off; fp16 65504: inf)."""
    seqlens = [700, 300, 64]
    inputs = make_decode_inputs(seqlens, 1, 16, 1, dtype, "cpu", seed=0)
    kcache = torch.full_like(inputs["kcache"], c)
    q = torch.full_like(inputs["q"], c)
    tsm, ns = vesk_mla.get_mla_metadata(inputs["seqlens_k"], 16, 1)
    splits = (ns[1:] - ns[:-1]).tolist()
    assert splits[0] > 1 and splits[1] > 1 and splits[2] == 1, splits
    out, lse = vesk_mla.mha_fwd_kvcache_mla(q, kcache, inputs["seqlens_k"], inputs["block_table"], tsm, ns,
                                            softmax_scale=1 / math.sqrt(576))
    value = torch.tensor(c, dtype=dtype)
    assert torch.equal(out, torch.full_like(out, value)), out.float().unique()
    # lse = score + log(keys) with the score 576 c^2 / 24 (c as stored).
    score = 576 * value.double().item() ** 2 / 24
    for b, n in enumerate(seqlens):
        torch.testing.assert_close(lse[b].double(), torch.full_like(lse[b].double(), score + math.log(n)),
                                   rtol=1e-6, atol=0.0)

    # The merge operator: parts of value c with lse around that score.
    out_parts = torch.full((7, 3, 512), c, dtype=dtype)
    lse_parts = (score + torch.arange(21, dtype=torch.float64).view(7, 3) % 5).float()
    merged, _ = vesk_mla.merge_attention_states(out_parts, lse_parts)
    assert torch.equal(merged, torch.full_like(merged, value))


# ------------------------------------------------------------------------ checks, fake kernel

def _bad_merge_calls():
    out, lse = make_parts(2, (3, 4), torch.bfloat16)
    return [
        ("int_out", (out.to(torch.int32), lse),
         "out_parts must have dtype bfloat16, float16 or float32, got int"),
        ("wrong_head_dim", (out[..., :256], lse),
         "out_parts must have shape (num_parts, *rows, 512) with at most three row dimensions, got [2, 3, 4, 256]"),
        ("four_row_dims", (out.view(2, 3, 4, 1, 1, 512), lse.view(2, 3, 4, 1, 1)),
         "out_parts must have shape (num_parts, *rows, 512) with at most three row dimensions, got [2, 3, 4, 1, 1, 512]"),
        ("strided_columns", (out.repeat_interleave(2, -1)[..., ::2], lse),
         "out_parts must have contiguous last dimension"),
        ("float64_lse", (out, lse.double()), "lse_parts must have dtype float32, got double"),
        ("lse_shape", (out, lse[:, :, :3]),
         "lse_parts must have shape (num_parts, *rows) = [2, 3, 4] (out_parts' shape without its last dimension), "
         "got [2, 3, 3]"),
        ("no_parts", (out[:0], lse[:0]), "out_parts must hold between 1 and 160 parts, got 0"),
        ("too_many_parts", (out[:1].expand(161, 3, 4, 512), lse[:1].expand(161, 3, 4)),
         "out_parts must hold between 1 and 160 parts, got 161"),
        ("misaligned", (out.view(-1)[2 : 2 + 2 * 3 * 512].view(2, 3, 512), lse[:, :, 0]),
         "out_parts must start on a boundary of four elements with strides that are multiples of four elements"),
    ]


BAD_MERGE_CALLS = _bad_merge_calls()


@pytest.mark.parametrize("args,message", [c[1:] for c in BAD_MERGE_CALLS], ids=[c[0] for c in BAD_MERGE_CALLS])
def test_bad_arguments_fail_with_their_message_in_the_operator_and_the_fake(args, message):
    op = SIM_OPS.merge_attention_states.default
    assert real_error(op, *args) == message
    assert fake_error(op, *args) == message


def test_fake_kernel_gives_the_real_layouts():
    out_parts, lse_parts = make_parts(3, (2, 5, 4), torch.float16)
    lse_view = lse_parts.transpose(-1, -2).contiguous().transpose(-1, -2)
    op = SIM_OPS.merge_attention_states.default
    for args in ((out_parts, lse_parts), (out_parts, lse_view), (out_parts[:, :, 1:], lse_view[:, :, 1:])):
        real = op(*args)
        fake = fake_call(op, *args)
        for r, f in zip(real, fake):
            assert (f.shape, f.dtype, f.stride()) == (r.shape, r.dtype, r.stride())


def test_opcheck():
    out_parts, lse_parts = make_parts(3, (2, 4), torch.bfloat16)
    torch.library.opcheck(SIM_OPS.merge_attention_states.default, (out_parts, lse_parts))

