"""Attention over the FP8 cache through the simulated module: results against the float64 reference
on the exactly dequantised cache within the FP8 tolerance and bit for bit those of the 16-bit kernel
over that cache rounded once to the query's type, NaN in bytes no key reads, the uint8 view,
argument checks, the fake kernel and the main job's --kv-dtype fp8."""

from __future__ import annotations

import os
import subprocess
import sys

import pytest
import torch

import vesk_mla
from fake_calls import fake_error, real_error
from vesk_mla.reference import dequantize_fp8_cache
from vesk_mla.workload import make_decode_inputs, to_fp8_cache

SCALE = 1 / 24  # 576 ** -0.5, the reference's default scale

SIM = torch.ops._vesk_mla_rolkadenupfix_sim
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FP8 = torch.float8_e4m3fn


@pytest.fixture(autouse=True)
def requires_sim_module():
    assert vesk_mla.sim_module_loaded(), vesk_mla._sim_load_error


def shuffle_repeat(inputs, seqlens):
    """Points every third page of each sequence at the first page of the first sequence that fills
    it (repeated pages; every row of that page holds a key)."""
    full = next(b for b, n in enumerate(seqlens) if n >= 64)
    table = inputs["block_table"].clone()
    for b, n in enumerate(seqlens):
        for j in range(1, -(-n // 64), 3):
            table[b, j] = table[full, 0]
    inputs["block_table"] = table


def run_and_compare(seqlens, seqlen_q, heads, dtype, causal, sms=132, repeated=False, seed=0):
    vesk_mla.set_sim_device_properties(9, 0, sms)
    inputs = make_decode_inputs(seqlens, seqlen_q, heads, 1, dtype, "cpu", seed=seed, kv_dtype=FP8)
    if repeated:
        shuffle_repeat(inputs, seqlens)
    q, kcache, seqlens_k, block_table = inputs["q"], inputs["kcache"], inputs["seqlens_k"], inputs["block_table"]
    tsm, num_splits = vesk_mla.get_mla_metadata(seqlens_k, seqlen_q * heads, 1)
    out, lse = vesk_mla.mha_fwd_kvcache_mla(q, kcache, seqlens_k, block_table, tsm, num_splits, is_causal=causal, softmax_scale=SCALE)
    ref_out, ref_lse = vesk_mla.mla_decode_reference(q, kcache, seqlens_k, block_table, is_causal=causal)
    values = torch.nan_to_num(dequantize_fp8_cache(kcache)[..., :512], nan=0.0)
    value_scale = max(1.0, values.abs().max().item())
    bound = vesk_mla.attention_score_bound(q, kcache, seqlens_k, block_table)
    torch.testing.assert_close(out.double(), ref_out,
                               **vesk_mla.output_tolerance(dtype, value_scale, FP8, score_bound=bound))
    finite = torch.isfinite(ref_lse)
    assert torch.equal(torch.isposinf(lse), torch.isposinf(ref_lse))
    torch.testing.assert_close(lse.double()[finite], ref_lse[finite],
                               **vesk_mla.lse_tolerance(dtype, FP8, score_bound=bound))
    # The 16-bit kernel over the dequantised cache rounded once to the query's type (the exact
    # float64 product rounded to float32 is the kernel's float32 product; then to the element
    # type) gives the same bits.
    kcache16 = dequantize_fp8_cache(kcache).float().to(dtype)
    out16, lse16 = vesk_mla.mha_fwd_kvcache_mla(q, kcache16, seqlens_k, block_table, tsm, num_splits,
                                                is_causal=causal, softmax_scale=SCALE)
    assert torch.equal(out.view(torch.int16), out16.view(torch.int16))
    assert torch.equal(lse.view(torch.int32), lse16.view(torch.int32))
    return tsm, num_splits, out, lse


# (seqlens, seqlen_q, query heads, causal, multiprocessors, repeated pages): key lengths 0, 1, 63,
# 64, 65 and a few thousand; sequences whole (one part each) and cut across parts; folded query
# lengths of one row to several 64-row tiles; 160 parts; and 1, 2 and 4 parts, where every part
# walks many key tiles, so the copies issued inside the loop for later tiles (FP8 pieces, rope
# groups) carry the keys.
CASES = [
    ([0, 1, 63, 64, 65], 1, 16, False, 132, False),
    ([0, 1, 63, 64, 65], 2, 8, True, 160, True),
    ([3000], 1, 128, False, 132, False),
    ([2100, 130], 3, 64, True, 132, True),
    ([700, 65, 1], 1, 1, False, 160, False),
    ([700, 130], 1, 64, False, 1, False),
    ([300, 65, 200], 2, 32, True, 2, True),
    ([1000], 1, 128, False, 4, False),
    ([600, 129], 1, 16, False, 2, False),
]


@pytest.mark.parametrize("dtype", [torch.bfloat16, torch.float16], ids=["bf16", "fp16"])
@pytest.mark.parametrize("case", CASES, ids=lambda c: f"{c[0]}x{c[1]}x{c[2]}{'c' if c[3] else ''}-{c[4]}sm")
def test_fp8_cache_matches_the_reference_on_the_dequantised_cache(case, dtype):
    seqlens, seqlen_q, heads, causal, sms, repeated = case
    tsm, num_splits, _, _ = run_and_compare(seqlens, seqlen_q, heads, dtype, causal, sms, repeated)
    # The plan is the one get_mla_metadata makes for any cache.
    assert tsm.shape[0] == vesk_mla._config.num_sm_parts(sms, seqlen_q * heads, 1)


def test_some_case_cuts_a_sequence_across_parts():
    """The table above exercises split partials and the combine (not only whole sequences)."""
    vesk_mla.set_sim_device_properties(9, 0, 160)
    _, num_splits = vesk_mla.get_mla_metadata(torch.tensor([0, 1, 63, 64, 65], dtype=torch.int32), 16, 1)
    assert (num_splits.diff() > 1).any()


def test_bytes_no_key_reads_never_change_the_result():
    """Unused rows of a used page, unused pages and their scale bytes: NaN codes and NaN scales
    give the same output and lse, bit for bit, as zeros there."""
    seqlens = [130, 1, 64]
    inputs = make_decode_inputs(seqlens, 2, 8, 1, torch.bfloat16, "cpu", seed=3, kv_dtype=FP8)
    kcache = inputs["kcache"].view(torch.uint8)
    used = torch.zeros(kcache.shape[:2], dtype=torch.bool)
    for b, n in enumerate(seqlens):
        for j in range(n):
            used[inputs["block_table"][b, j // 64], j % 64] = True
    assert (~used).any() and used.any()
    nan_bytes, zero_bytes = kcache.clone(), kcache.clone()
    nan_bytes[~used] = 0xFF  # NaN codes, NaN scales, NaN rope
    zero_bytes[~used] = 0
    tsm, num_splits = vesk_mla.get_mla_metadata(inputs["seqlens_k"], 16, 1)
    results = [
        vesk_mla.mha_fwd_kvcache_mla(inputs["q"], cache.view(FP8), inputs["seqlens_k"], inputs["block_table"], tsm,
                                     num_splits, is_causal=True, softmax_scale=SCALE)
        for cache in (nan_bytes, zero_bytes)
    ]
    assert not torch.isnan(results[0][0]).any()
    for a, b in zip(*results):
        assert torch.equal(a, b)


def test_a_uint8_view_of_the_cache_gives_the_same_result():
    inputs = make_decode_inputs([200, 70], 1, 16, 1, torch.float16, "cpu", seed=4, kv_dtype=FP8)
    tsm, num_splits = vesk_mla.get_mla_metadata(inputs["seqlens_k"], 16, 1)
    args = (inputs["seqlens_k"], inputs["block_table"], tsm, num_splits)
    out8, lse8 = vesk_mla.mha_fwd_kvcache_mla(inputs["q"], inputs["kcache"], *args, softmax_scale=SCALE)
    outu, lseu = vesk_mla.mha_fwd_kvcache_mla(inputs["q"], inputs["kcache"].view(torch.uint8), *args, softmax_scale=SCALE)
    assert torch.equal(out8, outu) and torch.equal(lse8, lseu)


def fp8_args(**change):
    """Arguments of mha_fwd_kvcache_mla_fp8 that pass every check, with `change` applied."""
    inputs = make_decode_inputs([100, 40], 1, 4, 1, torch.bfloat16, "cpu", seed=5, kv_dtype=FP8)
    tsm, num_splits = vesk_mla.get_mla_metadata(inputs["seqlens_k"], 4, 1)
    args = {"q": inputs["q"], "kcache": inputs["kcache"], "head_size_v": 512, "seqlens_k": inputs["seqlens_k"],
            "block_table": inputs["block_table"], "softmax_scale": 1 / 24, "is_causal": False,
            "tile_scheduler_metadata": tsm, "num_splits": num_splits}
    for k, v in change.items():
        args[k] = v(args) if callable(v) else v
    return args


def call_fp8(args):
    return SIM.mha_fwd_kvcache_mla_fp8(*args.values())


BAD_ARGS = [
    ("16-bit cache", {"kcache": lambda a: torch.zeros(*a["kcache"].shape[:3], 576, dtype=torch.bfloat16)},
     "kcache must have dtype torch.float8_e4m3fn or torch.uint8"),
    # Each mistake named as what it is, not as a cache of the wrong shape.
    ("576-byte rows", {"kcache": lambda a: torch.zeros(*a["kcache"].shape[:3], 576, dtype=torch.uint8)},
     r"kcache of dtype Byte is the FP8 cache, whose rows are 656 bytes \(512 e4m3 latent values, 4 float32 group "
     r"scales, 64 bfloat16 rope values\), got rows of 576"),
    ("float32 query", {"q": lambda a: a["q"].float()},
     r"q must have dtype torch.bfloat16 or torch.float16 \(the FP8 cache is dequantised to q's dtype\), got Float"),
    ("FP8 query", {"q": lambda a: a["q"].to(FP8)},
     r"q must have dtype torch.bfloat16 or torch.float16 \(the FP8 cache .*got Float8_e4m3fn"),
    ("query head size 512", {"q": lambda a: a["q"][..., :512].contiguous()},
     r"q must have head size 576 \(512 latent and 64 rope columns per head, as the cache's rows\), got 512"),
    ("infinite scale", {"softmax_scale": float("inf")}, "softmax_scale must be a finite float32 value, got inf"),
    ("misaligned rows", {"kcache": lambda a: torch.zeros(6, 64, 1, 664, dtype=torch.uint8)[..., :656]},
     "multiples of 16 bytes"),
    ("page size 32", {"kcache": lambda a: a["kcache"][:, :32]}, r"page_block_size \(kcache.size\(1\)\) must be 64"),
    ("head_size_v 256", {"head_size_v": 256}, "head_size_v must be 512"),
]


@pytest.mark.parametrize("name,change,message", BAD_ARGS, ids=[c[0] for c in BAD_ARGS])
def test_fp8_operator_rejects_bad_arguments(name, change, message):
    with pytest.raises(RuntimeError, match=message):
        call_fp8(fp8_args(**change))


@pytest.mark.parametrize("name,change,message", BAD_ARGS, ids=[c[0] for c in BAD_ARGS])
def test_fp8_fake_kernel_refuses_with_the_operators_message(name, change, message):
    args = list(fp8_args(**change).values())
    real = real_error(SIM.mha_fwd_kvcache_mla_fp8, *args)
    assert real is not None and fake_error(SIM.mha_fwd_kvcache_mla_fp8, *args) == real


def test_fp8_operator_and_wrapper_agree_and_the_wrapper_refuses_a_value_cache():
    args = fp8_args()
    out, lse = call_fp8(args)
    w_out, w_lse = vesk_mla.mha_fwd_kvcache_mla(args["q"], args["kcache"], args["seqlens_k"], args["block_table"],
                                                args["tile_scheduler_metadata"], args["num_splits"],
                                                softmax_scale=args["softmax_scale"])
    assert torch.equal(out, w_out) and torch.equal(lse, w_lse)
    with pytest.raises(RuntimeError, match="vcache must be None"):
        vesk_mla.mha_fwd_kvcache_mla(args["q"], args["kcache"], args["seqlens_k"], args["block_table"],
                                     args["tile_scheduler_metadata"], args["num_splits"],
                                     vcache=args["kcache"][..., :512], softmax_scale=SCALE)


def test_fake_kernel_gives_the_real_shapes_dtypes_and_strides():
    from torch._subclasses.fake_tensor import FakeTensorMode

    args = fp8_args(q=lambda a: torch.randn(2, 3, 8, 576).to(torch.float16))
    real = call_fp8(args)
    with FakeTensorMode(allow_non_fake_inputs=True) as mode:
        fake_args = {k: mode.from_tensor(v) if isinstance(v, torch.Tensor) else v for k, v in args.items()}
        fake = SIM.mha_fwd_kvcache_mla_fp8(*fake_args.values())
    for r, f in zip(real, fake):
        assert (f.shape, f.dtype, f.stride()) == (r.shape, r.dtype, r.stride())


def test_fp8_cache_is_what_the_producers_rule_writes():
    """The workload's FP8 cache is quantize_fp8_rows of the 16-bit keys (so the tests above read
    the format's own rows), and dequantised it stays within e4m3 rounding of them."""
    inputs16 = make_decode_inputs([100], 1, 4, 1, torch.bfloat16, "cpu", seed=6)
    inputs8 = make_decode_inputs([100], 1, 4, 1, torch.bfloat16, "cpu", seed=6, kv_dtype=FP8)
    assert torch.equal(to_fp8_cache(inputs16["kcache"]).view(torch.uint8), inputs8["kcache"].view(torch.uint8))
    rows = inputs16["kcache"].reshape(-1, 576)
    used = ~torch.isnan(rows.float()).any(dim=1)
    back = dequantize_fp8_cache(inputs8["kcache"]).reshape(-1, 576)[used]
    orig = rows[used].double()
    scale = orig[:, :512].reshape(-1, 4, 128).abs().amax(-1, keepdim=True) / 448
    # Half an e4m3 ulp at the group's top (448 x scale, ulp 32 x scale), with float32 slack.
    err = (back[:, :512].reshape(-1, 4, 128) - orig[:, :512].reshape(-1, 4, 128)).abs()
    assert (err <= 16 * scale * (1 + 1e-6)).all()
    assert torch.equal(back[:, 512:], orig[:, 512:])


@pytest.mark.parametrize("argv,status", [
    (["--kv-dtype", "fp8", "--dtype", "fp16"], 0),
    (["--kv-dtype", "fp8"], 0),
    (["--kv-dtype", "fp16"], 2),  # a 16-bit cache has the query's type (bf16 here)
])
def test_main_job_runs_the_fp8_cache(argv, status):
    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python"))
    run = subprocess.run([sys.executable, "-m", "vesk_mla", "--device", "sim", "--seqlens", "300,65,0", "--heads", "16",
                          "--sms", "8", *argv], capture_output=True, text=True, timeout=240, env=env)
    assert run.returncode == status, run.stdout + run.stderr
    if status == 0:
        assert "cache fp8 (656 bytes per token)" in run.stdout
        assert "within tolerance" in run.stdout


def test_fp8_operator_passes_opcheck_and_traces_in_one_graph():
    """The fake kernel agrees with the operator (schema, fake tensors, autograd registration), and
    the wrapper's routing traces under torch.compile with fullgraph and computes the eager result."""
    args = fp8_args()
    # Through the uint8 view: opcheck's schema test computes on the inputs, which float8 does not support.
    torch.library.opcheck(SIM.mha_fwd_kvcache_mla_fp8.default,
                          tuple(fp8_args(kcache=lambda a: a["kcache"].view(torch.uint8)).values()))
    torch._dynamo.reset()

    def step(q, kcache, seqlens_k, block_table):
        tsm, ns = vesk_mla.get_mla_metadata(seqlens_k, q.shape[1] * q.shape[2], 1)
        out, lse = vesk_mla.mha_fwd_kvcache_mla(q, kcache, seqlens_k, block_table, tsm, ns, softmax_scale=SCALE)
        return out.float() * 2, lse

    inputs = (args["q"], args["kcache"], args["seqlens_k"], args["block_table"])
    for got, want in zip(torch.compile(step, fullgraph=True)(*inputs), step(*inputs)):
        assert torch.equal(got, want)


def test_main_jobs_fp8_verdict_can_fail():
    """The main job's FP8 tolerance is scaled by the largest reference output: the kernel's output
    passes, an all-zero output and one element moved by a fifth of the largest output fail."""
    from vesk_mla.__main__ import verdict

    inputs = make_decode_inputs([300, 97], 1, 16, 1, torch.bfloat16, "cpu", seed=2, kv_dtype=FP8)
    q, kcache, seqlens_k, block_table = inputs["q"], inputs["kcache"], inputs["seqlens_k"], inputs["block_table"]
    tsm, num_splits = vesk_mla.get_mla_metadata(seqlens_k, 16, 1)
    out, lse = vesk_mla.mha_fwd_kvcache_mla(q, kcache, seqlens_k, block_table, tsm, num_splits, softmax_scale=SCALE)
    ref_out, ref_lse = vesk_mla.mla_decode_reference(q, kcache, seqlens_k, block_table, softmax_scale=SCALE)
    bound = vesk_mla.attention_score_bound(q, kcache, seqlens_k, block_table, softmax_scale=SCALE)
    check = lambda o: verdict(o, lse, ref_out, ref_lse, torch.bfloat16, FP8, bound)
    assert check(out).ok
    largest = ref_out.abs().max().item()
    assert check(out).tol_out["atol"] < largest / 2
    assert not check(torch.zeros_like(out)).ok
    perturbed = out.clone()
    perturbed[1, 0, 3, 100] += largest / 5
    assert not check(perturbed).ok
