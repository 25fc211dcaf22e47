"""The package: registration of both modules, typed wrappers, fake kernels and torch.compile,
the float64 reference, and the main job."""

from __future__ import annotations

import inspect
import math
import os
import re
import subprocess
import sys
import typing
import warnings

import pytest
import torch

import vesk_mla
from vesk_mla.workload import make_decode_inputs

SCALE = 1 / 24  # 576 ** -0.5, the reference's default scale

GPU = vesk_mla.GPU_NAMESPACE
SIM = vesk_mla.SIM_NAMESPACE
SCHEMAS = {
    "get_mla_metadata": "get_mla_metadata(Tensor! seqlens_k, int num_heads_per_head_k, int num_heads_k) -> Tensor[]",
    "mha_fwd_kvcache_mla": "mha_fwd_kvcache_mla(Tensor! q, Tensor! kcache, Tensor? vcache_, int head_size_v, "
    "Tensor! seqlens_k, Tensor! block_table, float softmax_scale, bool is_causal_, Tensor! tile_scheduler_metadata, "
    "Tensor! num_splits) -> Tensor[]",
}
WRITTEN = {"get_mla_metadata": {"seqlens_k"},
           "mha_fwd_kvcache_mla": {"q", "kcache", "seqlens_k", "block_table", "tile_scheduler_metadata",
                                   "num_splits"}}
NAMESPACES = [pytest.param(GPU, id="gpu"), pytest.param(SIM, id="sim")]
# torch's own tracing machinery still defines TorchScript methods.
pytestmark = pytest.mark.filterwarnings("ignore:`torch.jit.script_method` is deprecated:DeprecationWarning")


def test_both_modules_load():
    assert vesk_mla.gpu_module_loaded(), vesk_mla._gpu_load_error
    assert vesk_mla.sim_module_loaded(), vesk_mla._sim_load_error


# ---------------------------------------------------------------------------------- registration

@pytest.mark.parametrize("namespace", NAMESPACES)
@pytest.mark.parametrize("name", sorted(SCHEMAS))
def test_schema_as_registered(namespace, name):
    """The schema prints as the registered text does once parsed (the framework prints a bare
    'Tensor!' with a generated alias set), with the argument names and write marks of the text."""
    schema = getattr(torch.ops, namespace).__getattr__(name).default._schema
    expected = torch._C.parse_schema(f"{namespace}::{SCHEMAS[name]}")
    assert str(schema) == str(expected)
    assert [a.name for a in schema.arguments] == [a.name for a in expected.arguments]
    assert {a.name for a in schema.arguments if a.alias_info is not None and a.alias_info.is_write} == WRITTEN[name]
    assert [str(r.type) for r in schema.returns] == ["List[Tensor]"]


# The out= overloads: the operator's arguments without write marks, then the two buffers, the only
# tensors written; nothing returned.
OUT_SCHEMAS = {
    "mha_fwd_kvcache_mla": "mha_fwd_kvcache_mla.out(Tensor q, Tensor kcache, Tensor? vcache_, int head_size_v, "
    "Tensor seqlens_k, Tensor block_table, float softmax_scale, bool is_causal_, Tensor tile_scheduler_metadata, "
    "Tensor num_splits, *, Tensor(a!) out, Tensor(b!) lse_out) -> ()",
    "mha_fwd_kvcache_mla_fp8": "mha_fwd_kvcache_mla_fp8.out(Tensor q, Tensor kcache, int head_size_v, "
    "Tensor seqlens_k, Tensor block_table, float softmax_scale, bool is_causal, Tensor tile_scheduler_metadata, "
    "Tensor num_splits, *, Tensor(a!) out, Tensor(b!) lse_out) -> ()",
    "mha_fwd_kvcache_mla_sparse": "mha_fwd_kvcache_mla_sparse.out(Tensor q, Tensor kcache, Tensor indices, "
    "Tensor? topk_length, float softmax_scale, Tensor tile_scheduler_metadata, Tensor num_splits, *, "
    "Tensor(a!) out, Tensor(b!) lse_out) -> ()",
}


@pytest.mark.parametrize("namespace", NAMESPACES)
@pytest.mark.parametrize("name", sorted(OUT_SCHEMAS))
def test_out_overload_schema_as_registered(namespace, name):
    schema = getattr(getattr(torch.ops, namespace), name).out._schema
    assert str(schema) == str(torch._C.parse_schema(f"{namespace}::{OUT_SCHEMAS[name]}"))
    assert {a.name for a in schema.arguments if a.alias_info is not None and a.alias_info.is_write} == {
        "out", "lse_out"}
    assert list(schema.returns) == []


@pytest.mark.parametrize("namespace,tag", [(GPU, "gpu"), (SIM, "sim")])
@pytest.mark.parametrize("name", sorted(SCHEMAS))
def test_functional_twin_schema_is_the_schema_without_write_marks(namespace, tag, name):
    """The twins that torch.compile traces take the operator's arguments, in order and with their
    types, only without the in-place marks."""
    twin = getattr(torch.ops._vesk_mla_functional, f"{tag}_{name}").default._schema
    expected = torch._C.parse_schema(f"_vesk_mla_functional::{tag}_{SCHEMAS[name].replace('Tensor!', 'Tensor')}")
    assert str(twin) == str(expected)
    assert all(a.alias_info is None for a in twin.arguments)


@pytest.mark.parametrize("namespace,key,other,source", [(GPU, "CUDA", "CPU", "torch-ext/torch_binding.cpp"),
                                                        (SIM, "CPU", "CUDA", "torch-ext/sim_binding.cpp")])
def test_dispatch_keys(namespace, key, other, source):
    for name in SCHEMAS:
        qualified = f"{namespace}::{name}"
        assert torch._C._dispatch_has_kernel_for_dispatch_key(qualified, key)
        assert not torch._C._dispatch_has_kernel_for_dispatch_key(qualified, other)
        dump = torch._C._dispatch_dump(qualified)
        assert "alias analysis kind: FROM_SCHEMA" in dump
        assert "debug: registered at " in dump and source in dump.split("debug: registered at ")[1].split("\n")[0]


def test_gpu_module_object_is_empty():
    module = vesk_mla._gpu_module
    assert sorted(vars(module)) == ["__doc__", "__file__", "__loader__", "__name__", "__package__", "__spec__"]
    assert module.__doc__ is None


def test_gpu_operators_reject_cpu_tensors_in_the_dispatcher():
    ops = getattr(torch.ops, GPU)
    seqlens = torch.tensor([100], dtype=torch.int32)
    with pytest.raises(NotImplementedError, match="Could not run '_vesk_mla_rolkadenupfix::get_mla_metadata' "
                                                   "with arguments from the 'CPU' backend"):
        ops.get_mla_metadata(seqlens, 128, 1)
    kcache = torch.zeros(2, 64, 1, 576, dtype=torch.bfloat16)
    with pytest.raises(NotImplementedError, match="Could not run '_vesk_mla_rolkadenupfix::mha_fwd_kvcache_mla' "
                                                   "with arguments from the 'CPU' backend"):
        ops.mha_fwd_kvcache_mla(torch.zeros(1, 1, 128, 576, dtype=torch.bfloat16), kcache, kcache[..., :512], 512,
                                seqlens, torch.zeros(1, 2, dtype=torch.int32), 1 / 24, False,
                                torch.zeros(66, 8, dtype=torch.int32), torch.zeros(2, dtype=torch.int32))


# -------------------------------------------------------------------------------------- autograd

NO_DERIVATIVE = r"::mha_fwd_kvcache_mla is inference-only and has no derivative: call it under torch\.no_grad\(\)"


@pytest.mark.parametrize("namespace,tag,source", [(GPU, "gpu", "torch-ext/torch_binding.cpp"),
                                                  (SIM, "sim", "torch-ext/sim_binding.cpp")])
@pytest.mark.parametrize("name", sorted(SCHEMAS))
def test_operators_bypass_the_autograd_fallback(namespace, tag, source, name):
    """Each operator has an Autograd kernel of its module, so calls never take PyTorch's boxed
    autograd fallback; the functional twins skip the autograd step (the operator they call has it)."""
    dump = torch._C._dispatch_dump(f"{namespace}::{name}")
    autograd = [line for line in dump.splitlines() if line.startswith("Autograd")]
    assert len(autograd) == 1 and autograd[0].startswith("Autograd[alias]: registered at ")
    assert source in autograd[0] and "fallthrough" not in autograd[0]
    twin = torch._C._dispatch_dump(f"_vesk_mla_functional::{tag}_{name}")
    assert any(line.startswith("Autograd[alias]: ") and "fallthrough" in line for line in twin.splitlines())


def _grad_q_leaf(q, kcache):
    q = q.clone().requires_grad_()
    return q, kcache, q


def _grad_q_computed(q, kcache):
    leaf = q.float().requires_grad_()
    return leaf.to(q.dtype), kcache, leaf


def _grad_kcache_leaf(q, kcache):
    kcache = kcache.clone().requires_grad_()
    return q, kcache, kcache


@pytest.mark.parametrize("caller", ["operator", "functional twin"])
@pytest.mark.parametrize("fallback_mode", ["warn", "nothing"])
@pytest.mark.parametrize("requiring_grad", [_grad_q_leaf, _grad_q_computed, _grad_kcache_leaf],
                         ids=["q leaf", "q computed", "kcache leaf"])
def test_inputs_requiring_grad(requiring_grad, fallback_mode, caller):
    """With grad mode on, an input that requires grad gives the plain call's values in results
    that require grad and raise a clear error at backward: never a backward pass that completes
    without this operator's gradient, never a warning. Under no_grad the results are plain.
    PyTorch's autograd fallback (whose mode would change all this) is never reached."""
    inputs, tsm, ns = small_step(seqlens=(70, 5), heads=4)
    op = (getattr(torch.ops, SIM).mha_fwd_kvcache_mla if caller == "operator"
          else torch.ops._vesk_mla_functional.sim_mha_fwd_kvcache_mla)

    def call(q, kcache):
        return op(q, kcache, None, 512, inputs["seqlens_k"], inputs["block_table"], 1 / 24, False, tsm, ns)

    want = call(inputs["q"], inputs["kcache"])
    q, kcache, leaf = requiring_grad(inputs["q"], inputs["kcache"])
    previous_mode = torch._C._get_autograd_fallback_mode()
    torch._C._set_autograd_fallback_mode(fallback_mode)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            got = call(q, kcache)
            for g, w in zip(got, want):
                assert g.requires_grad and torch.equal(g.detach(), w)
            with pytest.raises(RuntimeError, match=NO_DERIVATIVE):
                got[0].float().sum().backward()
            with pytest.raises(RuntimeError, match=NO_DERIVATIVE):
                torch.autograd.grad(got[1].sum(), leaf)
            assert leaf.grad is None
            with torch.no_grad():
                plain = call(q, kcache)
    finally:
        torch._C._set_autograd_fallback_mode(previous_mode)
    for p, w in zip(plain, want):
        assert not p.requires_grad and p.grad_fn is None and torch.equal(p, w)


@pytest.mark.parametrize("namespace", NAMESPACES)
def test_meta_inputs_requiring_grad(namespace):
    """The Autograd kernel hands meta tensors on to the fake kernel (both modules), and the
    results carry the same error at backward."""
    inputs, tsm, ns = small_step(seqlens=(70, 5), heads=4)
    args = [a.to("meta") if isinstance(a, torch.Tensor) else a for a in sim_args(inputs, tsm, ns)]
    args[0].requires_grad_()
    out, lse = getattr(torch.ops, namespace).mha_fwd_kvcache_mla(*args)
    assert out.device.type == "meta" and out.requires_grad and lse.requires_grad
    with pytest.raises(RuntimeError, match=NO_DERIVATIVE):
        lse.sum().backward()


def test_forward_mode_dual_input_raises_at_the_call():
    """No tangent can be computed, so a dual input is refused instead of giving results without one."""
    import torch.autograd.forward_ad as fwAD

    inputs, tsm, ns = small_step(seqlens=(70,), heads=4)
    with fwAD.dual_level():
        q = fwAD.make_dual(inputs["q"], torch.ones_like(inputs["q"]))
        with pytest.raises(NotImplementedError, match="mha_fwd_kvcache_mla is inference-only: forward-mode"):
            getattr(torch.ops, SIM).mha_fwd_kvcache_mla(*sim_args(dict(inputs, q=q), tsm, ns))


# ---------------------------------------------------------------------------------------- wrappers

def test_wrappers_are_documented_and_typed():
    for fn in (vesk_mla.get_mla_metadata, vesk_mla.mha_fwd_kvcache_mla, vesk_mla.mla_decode_reference,
               vesk_mla.append_kvcache_mla, vesk_mla.reference.quantize_fp8_rows,
               vesk_mla.reference.dequantize_fp8_cache):
        assert fn.__doc__ and len(fn.__doc__) > 200
        hints = typing.get_type_hints(fn)
        assert "return" in hints
    params = inspect.signature(vesk_mla.mha_fwd_kvcache_mla).parameters
    assert params["is_causal"].default is False
    # No default scale: each call passes its model's own, by keyword.
    for fn in (vesk_mla.mha_fwd_kvcache_mla, vesk_mla.mha_fwd_kvcache_mla_sparse):
        scale = inspect.signature(fn).parameters["softmax_scale"]
        assert scale.default is inspect.Parameter.empty and scale.kind is inspect.Parameter.KEYWORD_ONLY


def small_step(seqlens=(130, 64), seqlen_q=1, heads=16, dtype=torch.bfloat16, seed=0):
    inputs = make_decode_inputs(list(seqlens), seqlen_q, heads, 1, dtype, "cpu", seed=seed)
    tsm, ns = vesk_mla.get_mla_metadata(inputs["seqlens_k"], seqlen_q * heads, 1)
    return inputs, tsm, ns


def test_wrappers_route_cpu_tensors_to_the_simulated_module():
    inputs, tsm, ns = small_step()
    direct_tsm, direct_ns = getattr(torch.ops, SIM).get_mla_metadata(inputs["seqlens_k"], 16, 1)
    # Ints 5 to 7 of each part record are reserved and left uninitialised.
    assert torch.equal(tsm[:, :5], direct_tsm[:, :5]) and torch.equal(ns, direct_ns)
    out, lse = vesk_mla.mha_fwd_kvcache_mla(inputs["q"], inputs["kcache"], inputs["seqlens_k"],
                                            inputs["block_table"], tsm, ns, softmax_scale=0.05, is_causal=True)
    d_out, d_lse = getattr(torch.ops, SIM).mha_fwd_kvcache_mla(
        inputs["q"], inputs["kcache"], None, 512, inputs["seqlens_k"], inputs["block_table"], 0.05, True, tsm, ns)
    assert torch.equal(out, d_out) and torch.equal(lse, d_lse)


# ------------------------------------------------------------------------- fake kernels, compile

def sim_args(inputs, tsm, ns, causal=False):
    return (inputs["q"], inputs["kcache"], inputs["kcache"][..., :512], 512, inputs["seqlens_k"],
            inputs["block_table"], 1 / 24, causal, tsm, ns)


@pytest.mark.parametrize("heads,heads_k,seqlen_q", [(16, 1, 1), (8, 2, 2), (4, 4, 3)])
def test_fake_kernel_matches_real_results(heads, heads_k, seqlen_q):
    """On meta tensors the operators give the real results' shapes, dtypes and strides."""
    ops = getattr(torch.ops, SIM)
    inputs = make_decode_inputs([70, 5], seqlen_q, heads, heads_k, torch.float16, "cpu")
    tsm, ns = ops.get_mla_metadata(inputs["seqlens_k"], seqlen_q * heads // heads_k, heads_k)
    fake_tsm, fake_ns = ops.get_mla_metadata(inputs["seqlens_k"].to("meta"), seqlen_q * heads // heads_k, heads_k)
    assert (fake_tsm.shape, fake_ns.shape, fake_tsm.dtype) == (tsm.shape, ns.shape, torch.int32)
    real = ops.mha_fwd_kvcache_mla(*sim_args(inputs, tsm, ns))
    meta_args = [a.to("meta") if isinstance(a, torch.Tensor) else a for a in sim_args(inputs, tsm, ns)]
    # The GPU module's operator has the same fake kernel (it needs no GPU for meta tensors).
    for namespace in (SIM, GPU):
        fake = getattr(torch.ops, namespace).mha_fwd_kvcache_mla(*meta_args)
        for r, f in zip(real, fake):
            assert f.device.type == "meta"
            assert (f.shape, f.dtype, f.stride()) == (r.shape, r.dtype, r.stride())


@pytest.mark.parametrize("sms", [132, 78, 8])
def test_fake_plan_follows_the_simulated_device(sms):
    vesk_mla.set_sim_device_properties(9, 0, sms)
    seqlens = torch.tensor([100, 2000, 5], dtype=torch.int32)
    real, _ = vesk_mla.get_mla_metadata(seqlens, 128, 1)
    fake, _ = vesk_mla.get_mla_metadata(seqlens.to("meta"), 128, 1)
    assert fake.shape == real.shape == (sms // 2, 8)


def test_opcheck():
    inputs, tsm, ns = small_step(seqlens=(70,), heads=4)
    ops = getattr(torch.ops, SIM)
    # The reserved ints 5 to 7 of the plan are uninitialised, so comparing two runs' results
    # (what the AOT test does) does not apply to get_mla_metadata; the compile test covers it.
    torch.library.opcheck(ops.get_mla_metadata.default, (inputs["seqlens_k"], 4, 1),
                          test_utils=("test_schema", "test_autograd_registration", "test_faketensor"))
    # opcheck copies every argument, which would part a value view from its cache: no vcache.
    args = list(sim_args(inputs, tsm, ns))
    args[2] = None
    torch.library.opcheck(ops.mha_fwd_kvcache_mla.default, tuple(args))


def test_torch_compile_fullgraph():
    """Both operators trace in one graph (through the wrappers and directly) and compute what the
    eager calls compute."""
    torch._dynamo.reset()
    inputs, _, _ = small_step(seqlens=(130, 0), seqlen_q=2, heads=8)
    ops = getattr(torch.ops, SIM)

    def step(q, kcache, seqlens_k, block_table):
        tsm, ns = vesk_mla.get_mla_metadata(seqlens_k, q.shape[1] * q.shape[2], 1)
        out, lse = vesk_mla.mha_fwd_kvcache_mla(q, kcache, seqlens_k, block_table, tsm, ns, is_causal=True, softmax_scale=SCALE)
        direct_out, _ = ops.mha_fwd_kvcache_mla(q, kcache, None, 512, seqlens_k, block_table, 0.5, False, tsm, ns)
        return out.float() * 2, lse, direct_out, tsm[:, :5], ns

    args = (inputs["q"], inputs["kcache"], inputs["seqlens_k"], inputs["block_table"])
    compiled = torch.compile(step, fullgraph=True)
    for got, want in zip(compiled(*args), step(*args)):
        assert torch.equal(got, want)


def test_torch_compile_with_a_query_requiring_grad():
    """Under no_grad a query that requires grad compiles and computes what the eager call does.
    With grad mode on, compiling traces the backward ahead: it raises the operator's error then,
    instead of compiling a backward without the operator's gradient."""
    torch._dynamo.reset()
    inputs, _, _ = small_step(seqlens=(130, 0), heads=8)

    def step(q, kcache, seqlens_k, block_table):
        tsm, ns = vesk_mla.get_mla_metadata(seqlens_k, q.shape[1] * q.shape[2], 1)
        return vesk_mla.mha_fwd_kvcache_mla(q, kcache, seqlens_k, block_table, tsm, ns, softmax_scale=SCALE)

    args = (inputs["q"].clone().requires_grad_(), inputs["kcache"], inputs["seqlens_k"], inputs["block_table"])
    compiled = torch.compile(step, fullgraph=True)
    with torch.no_grad():
        for got, want in zip(compiled(*args), step(*args)):
            assert not got.requires_grad and torch.equal(got, want)
    with pytest.raises(RuntimeError, match=NO_DERIVATIVE):
        compiled(*args)


# --------------------------------------------------------------------------------------- reference

def naive_reference(q, kcache, seqlens_k, block_table, scale, causal, vcache=None):
    """One query row and one key at a time, walking the page table token by token."""
    batch, seqlen_q, heads, _ = q.shape
    heads_k = kcache.shape[2]
    values = kcache if vcache is None else vcache
    out = torch.zeros(batch, seqlen_q, heads, 512, dtype=torch.float64)
    lse = torch.full((batch, heads, seqlen_q), math.inf, dtype=torch.float64)
    for b in range(batch):
        L = int(seqlens_k[b])
        for h in range(heads):
            kh = h // (heads // heads_k)
            for s in range(seqlen_q):
                scores, vals = [], []
                for t in range(L):
                    if causal and t > L - seqlen_q + s:
                        continue
                    page, row = int(block_table[b, t // 64]), t % 64
                    scores.append(scale * float(q[b, s, h].double() @ kcache[page, row, kh].double()))
                    vals.append(values[page, row, kh, :512].double())
                if scores:
                    m = max(scores)
                    w = [math.exp(x - m) for x in scores]
                    total = sum(w)
                    out[b, s, h] = sum(wi * v for wi, v in zip(w, vals)) / total
                    lse[b, h, s] = m + math.log(total)
    return out, lse


@pytest.mark.parametrize("seqlens,seqlen_q,heads,heads_k,causal,separate_v", [
    ([0, 3, 65], 1, 2, 1, False, False),
    ([1, 70], 3, 4, 2, True, False),   # causal rows that see no key: +inf
    ([66], 2, 2, 1, True, True),
])
def test_reference_against_naive_loops(seqlens, seqlen_q, heads, heads_k, causal, separate_v):
    gen = torch.Generator().manual_seed(1)
    q = torch.randn(len(seqlens), seqlen_q, heads, 576, generator=gen)
    kcache = torch.randn(5, 64, heads_k, 576, generator=gen)
    vcache = torch.randn(5, 64, heads_k, 512, generator=gen) if separate_v else None
    block_table = torch.tensor([[4, 1], [0, 3], [2, 2]][: len(seqlens)], dtype=torch.int32)  # page 2 repeated
    seqlens_k = torch.tensor(seqlens, dtype=torch.int32)
    out, lse = vesk_mla.mla_decode_reference(q, kcache, seqlens_k, block_table, softmax_scale=0.04,
                                             is_causal=causal, vcache=vcache)
    want_out, want_lse = naive_reference(q, kcache, seqlens_k, block_table, 0.04, causal, vcache)
    torch.testing.assert_close(out, want_out, rtol=1e-12, atol=1e-12)
    torch.testing.assert_close(lse, want_lse, rtol=1e-12, atol=1e-12)
    assert out.dtype == lse.dtype == torch.float64


# --------------------------------------------------------------------------------------- main job

def run_main(*args, timeout=600):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run([sys.executable, "-m", "vesk_mla", *args], capture_output=True, text=True,
                          timeout=timeout, env=env)


def test_main_job_small_step_on_the_simulated_device():
    result = run_main("--seqlens", "130,0,64", "--heads", "16", "--seqlen-q", "2", "--causal", "--device", "sim",
                      "--dtype", "fp16")
    assert result.returncode == 0, result.stdout + result.stderr
    assert "simulated Hopper device (9.0, 132 SMs)" in result.stdout
    assert "plan: 132 scheduler parts" in result.stdout
    assert "within tolerance" in result.stdout
    assert "time per call:" in result.stdout
    # 16 heads x 2 tokens: 32 folded rows, the small-row kernel's N = 32 instance
    assert "kernel: small-row path: 32 folded rows per key head in tiles of N = 32" in result.stdout


@pytest.mark.parametrize("heads,path", [
    (8, "small-row path: 8 folded rows per key head in tiles of N = 16"),
    (16, "small-row path: 16 folded rows per key head in tiles of N = 16"),
    (32, "small-row path: 32 folded rows per key head in tiles of N = 32"),
    (33, "padded path: 33 folded rows per key head in 1 tile(s) of 64"),
])
def test_main_job_takes_the_small_row_path_up_to_32_heads(heads, path):
    result = run_main("--seqlens", "200,65", "--heads", str(heads), "--device", "sim", "--kv-dtype", "fp8")
    assert result.returncode == 0, result.stdout + result.stderr
    assert f"kernel: {path}" in result.stdout
    assert "within tolerance" in result.stdout


@pytest.mark.parametrize("args,message", [
    (["--device", "gpu"], "no Hopper GPU"),
    (["bench"], "the benchmark needs a Hopper GPU"),
    (["--heads", "3", "--heads-k", "2"], "--heads must be a positive multiple of --heads-k"),
])
def test_main_job_refuses_what_it_cannot_run(args, message, capsys):
    if vesk_mla.hopper_available() and args[0] in ("--device", "bench"):
        pytest.skip("a Hopper GPU is present")
    from vesk_mla.__main__ import main

    try:
        status = main(args)
    except SystemExit as exit_:  # argparse's usage error
        status = exit_.code
    assert status == 2
    assert message in capsys.readouterr().err


ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def run_script(env=None):
    """scripts/run.sh on a small step, as a user runs it (standard output not a terminal)."""
    return subprocess.run([os.path.join(ROOT, "scripts", "run.sh"), "--seqlens", "70", "--heads", "16"],
                          capture_output=True, text=True, timeout=300, env=env)


def test_run_script_shows_stages_and_result_with_the_build_output_in_its_log():
    targets = ["_vesk_mla_rolkadenupfix_sim"] + (["_vesk_mla_rolkadenupfix"] if vesk_mla.hopper_available() else [])
    done = subprocess.run(["ninja", "-C", os.path.join(ROOT, "build", "main"), "-n", *targets],
                          capture_output=True, text=True)
    if "no work to do" not in done.stdout:
        pytest.skip("build/main is not up to date: run.sh would build the modules")
    result = run_script()
    assert result.returncode == 0, result.stdout + result.stderr
    stages = [r"run\.sh: installing the dependencies \.\.\.", r"run\.sh: installing the dependencies: done in \d+ s",
              r"run\.sh: building the simulated (and GPU )?modules? \.\.\.",
              r"run\.sh: building the simulated (and GPU )?modules?: done in \d+ s", r"vesk_mla decode step on .*"]
    lines = result.stdout.splitlines()
    assert all(re.fullmatch(stage, line) for stage, line in zip(stages, lines)), lines
    assert "within tolerance" in result.stdout
    with open(os.path.join(ROOT, "build", "run.log")) as log:
        assert "ninja: no work to do" in log.read()


def test_run_script_failed_build_prints_the_log_and_its_error(tmp_path):
    """A failed compile among other jobs' output: the error from ninja's FAILED line, not the
    output after it, and no main job."""
    fake = tmp_path / "cmake"
    fake.write_text("#!/bin/sh\nexec >&2\necho '[1/3] Building CXX object a.o'\necho 'FAILED: b.o'\n"
                    "echo 'b.cpp:7:3: error: no member named x'\necho 'ptxas info    : Used 1 registers'\n"
                    "echo 'ninja: build stopped: subcommand failed.'\nexit 1\n")
    fake.chmod(0o755)
    result = run_script(dict(os.environ, PATH=f"{tmp_path}{os.pathsep}{os.environ['PATH']}"))
    assert result.returncode == 1
    assert "Building CXX" not in result.stdout and "decode step" not in result.stdout
    assert (f"run.sh: building the simulated module failed; full output in {ROOT}/build/run.log, the error:\n"
            "FAILED: b.o\nb.cpp:7:3: error: no member named x\n") in result.stderr


def test_version_is_the_distributions():
    """--version and __version__ give the version that the distribution's metadata is built with."""
    from setuptools.config.pyprojecttoml import read_configuration

    pyproject = os.path.join(os.path.dirname(__file__), "..", "..", "pyproject.toml")
    version = read_configuration(pyproject, expand=True)["project"]["version"]
    assert vesk_mla.__version__ == version
    result = run_main("--version")
    assert result.returncode == 0 and result.stdout == f"python -m vesk_mla {version}\n", result.stdout + result.stderr


@pytest.mark.parametrize("command,option,default", [
    ([], "--seqlens", "4096,2817,1503,640,3333,97"),
    ([], "--heads", "128"),
    ([], "--dtype", "bf16"),
    ([], "--device", "auto"),
    ([], "--iters", "20"),
    (["bench"], "--batch", "1,16,64,128"),
    (["bench"], "--seqlen-k", "1024,4096,8192"),
    (["bench"], "--warmup", "5"),
    (["bench"], "--iters", "50"),
])
def test_help_shows_each_options_default(command, option, default, capsys):
    from vesk_mla.__main__ import main

    with pytest.raises(SystemExit) as exit_:
        main([*command, "--help"])
    assert exit_.value.code == 0
    text = capsys.readouterr().out
    # The option's entry: from its line to the next option's, its wrapped lines joined.
    entries = {}
    for line in text.split("\noptions:\n")[1].splitlines():
        if line.startswith("  -"):
            name = line.split()[0].rstrip(",")
            entries[name] = []
        entries[name].append(line)
    assert f"(default: {default})" in " ".join(" ".join(entries[option]).split())
    # An option without a value by default says in words what its absence means.
    assert "default: None" not in text and "default: False" not in text


def test_process_with_both_modules_exits_cleanly():
    """The operator libraries are destroyed at exit, after Python has dropped its own
    registrations on the same operators; that must not crash or print."""
    code = ("import torch, vesk_mla; from vesk_mla.workload import make_decode_inputs; "
            "i = make_decode_inputs([70], 1, 4, 1, torch.bfloat16, 'cpu'); "
            "p = vesk_mla.get_mla_metadata(i['seqlens_k'], 4, 1); "
            "vesk_mla.mha_fwd_kvcache_mla(i['q'], i['kcache'], i['seqlens_k'], i['block_table'], *p, softmax_scale=1 / 24)")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300, env=env)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""


def test_the_package_and_its_main_job_leave_the_kernel_report_alone():
    """The SASS analyser and its replay model are a tool of the checkout (tools/kernel_report): the
    package holds none of their modules, and importing it or running its main job loads none."""
    package_dir = os.path.dirname(vesk_mla.__file__)
    assert not {"kernel_report.py", "sass_replay.py", "sass_async.py", "sass_machine.py"} & set(os.listdir(package_dir))
    root = os.path.dirname(os.path.dirname(package_dir))
    probe = ("import runpy, sys\n"
             "sys.argv = ['vesk_mla', '--version']\n"
             "try:\n    runpy.run_module('vesk_mla', run_name='__main__')\nexcept SystemExit:\n    pass\n"
             "print(sorted(m for m in sys.modules if m.startswith(('kernel_report', 'vesk_kernel_report'))))")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.join(root, "python"), os.path.join(root, "tools")]))
    run = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, env=env, timeout=120, check=True)
    assert run.stdout.strip().splitlines()[-1] == "[]", run.stdout
