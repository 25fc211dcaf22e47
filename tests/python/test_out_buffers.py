"""out= and lse_out= of the three attention operators on the simulated device: in every buffer
layout the results are the allocating call's bit for bit and the float64 reference's, written into
the caller's buffers (directly where their layout is the kernels', without a temporary); a buffer
of the wrong shape, dtype, device or alignment is refused with a message naming it and nothing is
written; the fake kernels make the same checks, and a compiled step writes into its buffers."""

from __future__ import annotations

import pytest
import torch
from torch.profiler import ProfilerActivity, profile

import vesk_mla
from fake_calls import fake_error, real_error
from vesk_mla.reference import dequantize_fp8_cache
from vesk_mla.workload import make_decode_inputs, make_sparse_inputs

SCALE = 1 / 24  # 576 ** -0.5, the reference's default scale
FP8 = torch.float8_e4m3fn
SIM = getattr(torch.ops, vesk_mla.SIM_NAMESPACE)


@pytest.fixture(autouse=True)
def requires_sim_module():
    assert vesk_mla.sim_module_loaded(), vesk_mla._sim_load_error


# Buffer layouts, each filled with NaN so that an element the call does not write shows.
def contiguous(shape, dtype):
    return torch.full(shape, float("nan"), dtype=dtype)


def slice_of_wider_rows(shape, dtype):
    """The first columns of rows 640 wide (a buffer with room for more, 16-byte aligned)."""
    return torch.full((*shape[:-1], 640), float("nan"), dtype=dtype)[..., : shape[-1]]


def dims_1_2_swapped(shape, dtype):
    """[b, x, y, ...] stored as [b, y, x, ...]: heads before tokens (or tokens before heads)."""
    return torch.full((shape[0], shape[2], shape[1], *shape[3:]), float("nan"), dtype=dtype).transpose(1, 2)


class Call:
    """One attention call of `kind` ("dense", "fp8" or "sparse") with its inputs and plan."""

    def __init__(self, kind, seqlens, seqlen_q, heads, heads_k=1, causal=False, topk=64, seed=0):
        self.kind, self.causal = kind, causal
        if kind == "sparse":
            self.inputs = make_sparse_inputs(seqlens, seqlen_q, heads, topk, torch.bfloat16, "cpu", seed=seed)
            self.plan = vesk_mla.get_sparse_mla_metadata(self.inputs["indices"], heads)
        else:
            kv = FP8 if kind == "fp8" else None
            self.inputs = make_decode_inputs(seqlens, seqlen_q, heads, heads_k, torch.bfloat16, "cpu", seed=seed,
                                             kv_dtype=kv)
            self.plan = vesk_mla.get_mla_metadata(self.inputs["seqlens_k"], seqlen_q * heads // heads_k, heads_k)
        b, s, h, _ = self.inputs["q"].shape
        self.out_shape, self.lse_shape = (b, s, h, 512), (b, h, s)

    def __call__(self, **buffers):
        i = self.inputs
        if self.kind == "sparse":
            return vesk_mla.mha_fwd_kvcache_mla_sparse(i["q"], i["kcache"], i["indices"], *self.plan,
                                                       softmax_scale=SCALE, **buffers)
        return vesk_mla.mha_fwd_kvcache_mla(i["q"], i["kcache"], i["seqlens_k"], i["block_table"], *self.plan,
                                            softmax_scale=SCALE, is_causal=self.causal, **buffers)

    def assert_matches_reference(self, out, lse):
        i = self.inputs
        i_dtype = i["q"].dtype
        if self.kind == "sparse":
            ref_out, ref_lse = vesk_mla.mla_sparse_reference(i["q"], i["kcache"], i["indices"], softmax_scale=SCALE)
        else:
            ref_out, ref_lse = vesk_mla.mla_decode_reference(i["q"], i["kcache"], i["seqlens_k"], i["block_table"],
                                                             softmax_scale=SCALE, is_causal=self.causal)
        if self.kind == "fp8":
            values = dequantize_fp8_cache(i["kcache"])[..., :512].nan_to_num(0.0)
            bound = vesk_mla.attention_score_bound(i["q"], i["kcache"], i["seqlens_k"], i["block_table"],
                                                   softmax_scale=SCALE)
            out_tol = vesk_mla.output_tolerance(i_dtype, max(1.0, values.abs().max().item()), FP8, score_bound=bound)
            lse_tol = vesk_mla.lse_tolerance(i_dtype, FP8, score_bound=bound)
        else:
            out_tol = vesk_mla.output_tolerance(i_dtype, max(1.0, ref_out.abs().max().item()))
            lse_tol = vesk_mla.lse_tolerance()
        torch.testing.assert_close(out.double(), ref_out, **out_tol)
        assert torch.equal(torch.isposinf(lse), torch.isposinf(ref_lse))
        finite = torch.isfinite(ref_lse)
        torch.testing.assert_close(lse.double()[finite], ref_lse[finite], **lse_tol)


def allocations_and_copies(call, **buffers):
    """(aten::empty calls, aten::copy_ calls) inside one call."""
    with profile(activities=[ProfilerActivity.CPU]) as prof:
        call(**buffers)
    names = [e.name for e in prof.events()]
    return names.count("aten::empty"), names.count("aten::copy_")


# (kind, seqlens, seqlen_q, heads, heads_k, causal, out layout, lse_out layout, ATen allocations
# and copies of the call): one and several tokens, a sequence without keys, two key heads, the FP8
# cache, sparse prefill (one token per sequence) and decode (two tokens); out contiguous, a slice of
# wider rows, heads before tokens; lse_out contiguous or tokens before heads. Where the kernels can
# write a buffer the call allocates only the split accumulators (one allocation); else a temporary
# and one copy per buffer.
CASES = [
    ("dense", [300, 70], 1, 16, 1, False, contiguous, contiguous, (1, 0)),
    ("dense", [300, 0, 130], 2, 16, 1, True, slice_of_wider_rows, contiguous, (2, 1)),  # lse rows are (token, head)
    # Two key heads and two tokens: the query is folded by a copy (as without buffers), out too.
    ("dense", [200, 64], 2, 8, 2, True, contiguous, dims_1_2_swapped, (4, 3)),
    ("dense", [129, 700], 1, 32, 1, False, dims_1_2_swapped, contiguous, (1, 0)),  # one token: any head stride
    ("fp8", [300, 70], 1, 16, 1, False, slice_of_wider_rows, contiguous, (1, 0)),
    ("fp8", [130, 700], 3, 16, 1, True, dims_1_2_swapped, dims_1_2_swapped, (3, 2)),
    ("sparse", [300, 70, 5], 1, 16, 1, False, contiguous, contiguous, (1, 0)),
    ("sparse", [300, 70], 2, 16, 1, False, dims_1_2_swapped, contiguous, (3, 2)),
    ("sparse", [300, 70], 2, 32, 1, False, slice_of_wider_rows, dims_1_2_swapped, (2, 1)),
]


@pytest.mark.parametrize("kind,seqlens,seqlen_q,heads,heads_k,causal,out_layout,lse_layout,work", CASES,
                         ids=[f"{c[0]}-{len(c[1])}x{c[2]}x{c[3]}h{c[4]}-{c[6].__name__}-{c[7].__name__}"
                              for c in CASES])
def test_results_land_in_the_buffers_in_every_layout(kind, seqlens, seqlen_q, heads, heads_k, causal, out_layout,
                                                     lse_layout, work):
    call = Call(kind, seqlens, seqlen_q, heads, heads_k, causal)
    want_out, want_lse = call()
    out = out_layout(call.out_shape, torch.bfloat16)
    lse_out = lse_layout(call.lse_shape, torch.float32)
    got_out, got_lse = call(out=out, lse_out=lse_out)
    assert got_out is out and got_lse is lse_out
    assert torch.equal(out.view(torch.int16), want_out.view(torch.int16))
    assert torch.equal(lse_out.view(torch.int32), want_lse.view(torch.int32))
    call.assert_matches_reference(out, lse_out)
    assert allocations_and_copies(call, out=out, lse_out=lse_out) == work


@pytest.mark.parametrize("given", ["out", "lse_out"])
def test_the_buffer_left_out_is_allocated(given):
    call = Call("dense", [300, 70], 1, 16)
    want = dict(zip(("out", "lse_out"), call()))
    buffer = contiguous(call.out_shape if given == "out" else call.lse_shape, want[given].dtype)
    got = dict(zip(("out", "lse_out"), call(**{given: buffer})))
    assert got[given] is buffer
    for name in ("out", "lse_out"):
        assert torch.equal(got[name], want[name])


def _misaligned_out(shape, dtype):
    return torch.full((shape[0] * shape[1] * shape[2] * shape[3] + 1,), float("nan"), dtype=dtype)[1:].view(shape)


# (buffer, how it goes wrong, message): shape, dtype, device (meta beside CPU tensors), the last
# dimension's stride, and rows off 16-byte boundaries.
BAD_BUFFERS = [
    ("out", lambda c: contiguous((*c.out_shape[:3], 576), torch.bfloat16), r"out must have shape \[2, 2, 16, 512\], got \[2, 2, 16, 576\]"),
    ("out", lambda c: contiguous(c.out_shape, torch.float16), "out must have dtype BFloat16, got Half"),
    ("out", lambda c: contiguous(c.out_shape, torch.bfloat16).to("meta"), r"out must be on q's device \(cpu\), got meta"),
    ("out", lambda c: contiguous((*c.out_shape[:3], 1024), torch.bfloat16)[..., ::2], "out must have contiguous last dimension"),
    ("out", lambda c: _misaligned_out(c.out_shape, torch.bfloat16),
     "out must start on a 16-byte boundary with strides that are multiples of 16 bytes"),
    ("lse_out", lambda c: contiguous((2, 16, 3), torch.float32), r"lse_out must have shape \[2, 16, 2\], got \[2, 16, 3\]"),
    ("lse_out", lambda c: contiguous(c.lse_shape, torch.bfloat16), "lse_out must have dtype Float, got BFloat16"),
    ("lse_out", lambda c: contiguous(c.lse_shape, torch.float32).to("meta"), "lse_out must be on q's device"),
]


@pytest.mark.parametrize("kind", ["dense", "fp8", "sparse"])
@pytest.mark.parametrize("name,make,message", BAD_BUFFERS, ids=[f"{b[0]}-{i}" for i, b in enumerate(BAD_BUFFERS)])
def test_a_bad_buffer_is_named_and_nothing_is_written(kind, name, make, message):
    call = Call(kind, [100, 70], 2, 16)
    buffers = {"out": contiguous(call.out_shape, torch.bfloat16), "lse_out": contiguous(call.lse_shape, torch.float32)}
    buffers[name] = make(call)
    other = "lse_out" if name == "out" else "out"
    with pytest.raises(RuntimeError, match=message):
        call(**buffers)
    assert bool(buffers[other].isnan().all()), "the good buffer was written"
    if buffers[name].device.type == "cpu":
        assert bool(buffers[name].isnan().all()), "the bad buffer was written"


def _out_overload(call):
    """The out= overload of the call's operator and its positional arguments."""
    i = call.inputs
    if call.kind == "sparse":
        return SIM.mha_fwd_kvcache_mla_sparse.out, (i["q"], i["kcache"], i["indices"], None, SCALE, *call.plan)
    if call.kind == "fp8":
        # Through the uint8 view: opcheck's schema test computes on the inputs, which float8 does not support.
        return SIM.mha_fwd_kvcache_mla_fp8.out, (i["q"], i["kcache"].view(torch.uint8), 512, i["seqlens_k"], i["block_table"], SCALE,
                                                 call.causal, *call.plan)
    return SIM.mha_fwd_kvcache_mla.out, (i["q"], i["kcache"], None, 512, i["seqlens_k"], i["block_table"], SCALE,
                                         call.causal, *call.plan)


@pytest.mark.parametrize("kind", ["dense", "fp8", "sparse"])
@pytest.mark.parametrize("name,make,message", [b for b in BAD_BUFFERS if "device" not in b[2]],
                         ids=[f"{b[0]}-{i}" for i, b in enumerate(BAD_BUFFERS) if "device" not in b[2]])
def test_the_fake_kernels_refuse_a_bad_buffer_with_the_operators_message(kind, name, make, message):
    call = Call(kind, [100, 70], 2, 16)
    op, args = _out_overload(call)
    buffers = {"out": contiguous(call.out_shape, torch.bfloat16), "lse_out": contiguous(call.lse_shape, torch.float32)}
    buffers[name] = make(call)

    def with_buffers(*a):
        return op(*a[:-2], out=a[-2], lse_out=a[-1])

    real = real_error(with_buffers, *args, buffers["out"], buffers["lse_out"])
    assert real is not None and fake_error(with_buffers, *args, buffers["out"], buffers["lse_out"]) == real


def test_a_compiled_step_writes_into_its_buffers():
    call = Call("dense", [300, 70], 2, 16, causal=True)
    i = call.inputs
    want_out, want_lse = call()

    def step(q, kcache, seqlens_k, block_table, out, lse_out):
        tsm, ns = vesk_mla.get_mla_metadata(seqlens_k, q.shape[1] * q.shape[2], 1)
        vesk_mla.mha_fwd_kvcache_mla(q, kcache, seqlens_k, block_table, tsm, ns, softmax_scale=SCALE, is_causal=True,
                                     out=out, lse_out=lse_out)
        return out.float().sum()

    out, lse_out = contiguous(call.out_shape, torch.bfloat16), contiguous(call.lse_shape, torch.float32)
    total = torch.compile(step, fullgraph=True)(i["q"], i["kcache"], i["seqlens_k"], i["block_table"], out, lse_out)
    assert torch.equal(out, want_out) and torch.equal(lse_out, want_lse)
    assert total.item() == pytest.approx(want_out.float().sum().item())


def test_the_out_overloads_pass_opcheck():
    for kind in ("dense", "fp8", "sparse"):
        call = Call(kind, [100, 70], 2, 16)
        op, args = _out_overload(call)
        torch.library.opcheck(op, args, {"out": contiguous(call.out_shape, torch.bfloat16),
                                         "lse_out": contiguous(call.lse_shape, torch.float32)},
                              test_utils=("test_schema", "test_faketensor", "test_aot_dispatch_dynamic"))
