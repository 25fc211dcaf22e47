"""Host-side safety of the operators on the simulated device: checked mode's value checks (bad
page numbers, key lengths, stale or mixed plans) raise an error naming the tensor and the first
bad entry, argument checks name the argument, every tensor must be on q's device, and a device
fault raises instead of ending the process, after which calls work again."""

from __future__ import annotations

import re

import pytest
import torch

import vesk_mla
from safety_cases import HEADS, call, close_to_reference, valid_call

pytestmark = pytest.mark.skipif(not vesk_mla.sim_module_loaded(), reason="simulated module not built")


@pytest.fixture
def checked(monkeypatch):
    monkeypatch.setenv("VESK_MLA_CHECKED", "1")


def _plan(seqlens, heads=HEADS):
    return vesk_mla.get_mla_metadata(torch.tensor(seqlens, dtype=torch.int32), heads, 1)


def _set(name, index, value):
    def mutate(a):
        t = a[name].clone()
        t[index] = value
        a[name] = t
    return mutate


def _stale_plan(seqlens, heads=HEADS):
    def mutate(a):
        a["tile_scheduler_metadata"], a["num_splits"] = _plan(seqlens, heads)
    return mutate


def _mixed_plan(a):
    a["num_splits"] = _plan([100, 3000])[1]


def _no_pages(a):
    a["kcache"] = a["kcache"][:0]


def _no_columns(a):
    a["block_table"] = a["block_table"][:, :0]


# (name, mutation of the valid call [100, 300] with 7 table columns, message of the check error)
VALUE_CASES = [
    ("page_past_cache", _set("block_table", (1, 4), 1000), r"block_table\[1\]\[4\] = 1000 is not a page of kcache \(num_blocks = 10\)"),
    ("negative_page", _set("block_table", (0, 1), -1), r"block_table\[0\]\[1\] = -1 is not a page of kcache"),
    ("int_min_page", _set("block_table", (0, 0), -2**31), r"block_table\[0\]\[0\] = -2147483648 is not a page"),
    ("length_past_capacity", _set("seqlens_k", 1, 7 * 64 + 1), r"seqlens_k\[1\] = 449 exceeds the block table's capacity of 448 keys"),
    ("negative_length", _set("seqlens_k", 0, -5), r"seqlens_k\[0\] = -5 is negative"),
    ("no_pages", _no_pages, r"block_table\[0\]\[0\] = \d+ is not a page of kcache \(num_blocks = 0\)"),
    ("no_columns", _no_columns, r"seqlens_k\[0\] = 100 exceeds the block table's capacity of 0 keys"),
    ("plan_for_larger_batch", _stale_plan([100, 300, 5, 5, 900, 64, 64, 2000]), r"does not match a fresh plan of seqlens_k"),
    ("plan_for_other_lengths", _stale_plan([36, 236]), r"does not match a fresh plan of seqlens_k"),
    ("plans_from_two_calls", _mixed_plan, r"num_splits\[\d\] = \d+ does not match a fresh plan"),
    # The same key lengths planned for 80 query rows (5 tokens x 16 heads: two query tiles) or 128 heads.
    ("plan_for_other_query_length", _stale_plan([100, 300], heads=5 * HEADS),
     r"tile_scheduler_metadata has 66 parts, a plan of this call has 132 \(get_mla_metadata with "
     r"num_heads_per_head_k = 16, num_heads_k = 1 on a device of 132 multiprocessors\): the plan was made for "
     r"another query length or head count"),
    ("plan_for_other_head_count", _stale_plan([100, 300], heads=128), r"has 66 parts, a plan of this call has 132"),
]


@pytest.mark.parametrize("name,mutate,message", VALUE_CASES, ids=[c[0] for c in VALUE_CASES])
def test_checked_mode_names_the_first_bad_entry(checked, name, mutate, message):
    a = valid_call(spare_columns=2)
    mutate(a)
    with pytest.raises(RuntimeError, match=message):
        call(a)
    # The failed call leaves nothing behind: the valid call on the same thread is right.
    good = valid_call()
    assert close_to_reference(good, *call(good))


def test_checked_mode_accepts_what_the_kernels_never_read(checked):
    """Garbage past the used pages of the block table and a longer num_splits are not errors."""
    a = valid_call(seqlens=(64, 300), spare_columns=3)
    a["block_table"][0, 1:] = -7  # sequence 0 uses one page
    a["block_table"][1, 5:] = 10**6  # sequence 1 uses five
    a["num_splits"] = torch.cat([a["num_splits"], torch.full((4,), -1, dtype=torch.int32)])
    assert close_to_reference(a, *call(a))


def test_stale_plan_of_the_same_batch_is_caught_where_key_lengths_grew(checked):
    """A decode loop that reuses one plan: [100, 300] planned, [164, 364] passed."""
    a = valid_call(seqlens=(164, 364))
    a["tile_scheduler_metadata"], a["num_splits"] = _plan([100, 300])
    with pytest.raises(RuntimeError, match="fresh plan"):
        call(a)
    a["tile_scheduler_metadata"], a["num_splits"] = _plan([164, 364])
    assert close_to_reference(a, *call(a))


@pytest.mark.parametrize("value,expected", [("1", True), ("0", False), ("", True), ("yes", True)])
def test_environment_switch(monkeypatch, value, expected):
    """VESK_MLA_CHECKED=0 skips the value checks (here a length past the table passes them and
    fails later or not at all); anything but 0 keeps the simulated build's default, on."""
    monkeypatch.setenv("VESK_MLA_CHECKED", value)
    a = valid_call(seqlens=(100, 300))
    a["tile_scheduler_metadata"], a["num_splits"] = _plan([100, 310])
    if expected:
        with pytest.raises(RuntimeError, match="fresh plan"):
            call(a)
    else:
        try:
            call(a)
        except RuntimeError as exc:
            assert "fresh plan" not in str(exc)


# ---------------------------------------------------------------------- get_mla_metadata


def test_negative_key_length_raises_checked_and_gives_nan_rows_unchecked(monkeypatch):
    lens = torch.tensor([64, -6400, 300], dtype=torch.int32)
    monkeypatch.setenv("VESK_MLA_CHECKED", "1")
    with pytest.raises(RuntimeError, match=r"seqlens_k\[1\] = -6400 is negative"):
        vesk_mla.get_mla_metadata(lens, HEADS, 1)
    monkeypatch.setenv("VESK_MLA_CHECKED", "0")
    # Unchecked, the scheduler plans the sequence as empty and the attention gives NaN in exactly
    # its rows; the other sequences are right.
    a = valid_call(seqlens=(64, 100, 300))
    a["seqlens_k"] = lens.clone()
    a["tile_scheduler_metadata"], a["num_splits"] = vesk_mla.get_mla_metadata(a["seqlens_k"], HEADS, 1)
    out, lse = call(a)
    assert torch.isnan(out[1].float()).all() and torch.isnan(lse[1]).all()
    good = dict(a, seqlens_k=torch.tensor([64, 0, 300], dtype=torch.int32))
    assert close_to_reference(good, out, lse, rows=[0, 2])


# -------------------------------------------------------------------- argument checks


def _dims(name, shape_of):
    def mutate(a):
        a[name] = shape_of(a[name])
    return mutate


ARGUMENT_CASES = [
    ("kcache_3d", _dims("kcache", lambda t: t[:, :, 0]), r"kcache must have shape \(num_blocks, page_block_size, num_heads_k, head_size_k\)"),
    ("kcache_5d", _dims("kcache", lambda t: t.unsqueeze(0)), r"kcache must have shape \(num_blocks,"),
    ("block_table_0d", _dims("block_table", lambda t: t[0, 0]), r"block_table must have shape \(batch_size, max_num_blocks_per_seq\)"),
    ("block_table_1d", _dims("block_table", lambda t: t[0]), r"block_table must have shape \(batch_size, max_num_blocks_per_seq\)"),
    ("metadata_0d", _dims("tile_scheduler_metadata", lambda t: t[0, 0]), r"tile_scheduler_metadata must have shape \(num_sm_parts, 8\)"),
    ("metadata_1d", _dims("tile_scheduler_metadata", lambda t: t[0]), r"tile_scheduler_metadata must have shape \(num_sm_parts, 8\)"),
    ("num_splits_0d", _dims("num_splits", lambda t: t[0]), r"num_splits must hold at least batch_size \+ 1 entries"),
    ("q_head_size_0", _dims("q", lambda t: t[..., :0]), r"kcache must have shape \(num_blocks, page_block_size, num_heads_k, head_size_k\)"),
    ("q_0d", _dims("q", lambda t: t[0, 0, 0, 0]), r"q must have shape"),
]


@pytest.mark.parametrize("name,mutate,message", ARGUMENT_CASES, ids=[c[0] for c in ARGUMENT_CASES])
def test_argument_checks_name_the_argument(name, mutate, message):
    a = valid_call()
    mutate(a)
    with pytest.raises(RuntimeError, match=message):
        call(a)


def test_two_dimensional_seqlens_is_not_planned_from_its_first_column():
    with pytest.raises(RuntimeError, match=r"seqlens_k must have shape \(batch_size\), got 2 dimensions"):
        vesk_mla.get_mla_metadata(torch.full((2, 3), 64, dtype=torch.int32), HEADS, 1)


@pytest.mark.parametrize("name", ["kcache", "seqlens_k", "block_table", "tile_scheduler_metadata", "num_splits"])
def test_every_tensor_on_q_device(name):
    """One argument on the meta device would send the call to the fake kernel, which returned
    uninitialised memory as the result."""
    a = valid_call()
    a[name] = a[name].to("meta")
    with pytest.raises(RuntimeError, match=re.escape(f"{name} must be on q's device (cpu), got meta")):
        call(a)


# ------------------------------------------------------------------------------ main job

MAIN_JOB_CASES = [
    (["--seqlens", "12,abc"], "argument --seqlens: not a comma-separated list of integers"),
    (["--seqlens", "-3"], "argument --seqlens: needs at least one non-negative length"),
    (["--sms", "0"], "argument --sms: must be positive, got 0"),
    (["--iters", "0"], "argument --iters: must be positive, got 0"),
    (["--heads", "7", "--heads-k", "2"], "--heads must be a positive multiple of --heads-k"),
    (["--dtype", "fp8"], "argument --dtype: invalid choice"),
    (["--seqlens", "2000000000,2000000000", "--heads-k", "8", "--heads", "128"], "more rows than int32 indices reach"),
    (["--seqlens", "30000000", "--heads-k", "16", "--heads", "128"], "GiB of host memory"),
    (["--sms", "1", "--heads", "128", "--seqlens", "64"], "no scheduler part fits"),
    (["--seed", str(2**64)], "argument --seed: must fit in 64 bits"),
    (["--seed", str(-(2**63) - 1)], "argument --seed: must fit in 64 bits"),
    (["--seed", "1.5"], "argument --seed: not an integer"),
]


@pytest.mark.parametrize("argv,message", MAIN_JOB_CASES, ids=[" ".join(c[0]) for c in MAIN_JOB_CASES])
def test_main_job_bad_option_is_one_line_and_status_2(argv, message):
    """Status 2 (not the 1 of "outside tolerance"), one line on standard error, nothing
    allocated or run first."""
    import os
    import subprocess
    import sys

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in [os.path.dirname(vesk_mla.__path__[0])] + sys.path if p))
    done = subprocess.run([sys.executable, "-m", "vesk_mla", "--device", "sim", *argv], capture_output=True, text=True,
                          env=env, timeout=120)
    assert done.returncode == 2, done.stderr
    lines = done.stderr.strip().splitlines()
    assert len(lines) == 1 and message in lines[0], done.stderr
    assert "Traceback" not in done.stderr


BENCH_CASES = [
    (["--batch", "x"], "argument --batch: not a comma-separated list of integers: 'x'"),
    (["--batch", "0,16"], "argument --batch: values must be at least 1, got 0"),
    (["--batch", ","], "argument --batch: needs at least one value"),
    (["--heads", "-16"], "argument --heads: values must be at least 1, got -16"),
    (["--seqlen-k", "1e3"], "argument --seqlen-k: not a comma-separated list of integers"),
    (["--iters", "0"], "argument --iters: must be positive, got 0"),
    (["--dtype", "fp16", "--kv-dtype", "bf16"], "--kv-dtype bf16 needs --dtype bf16"),
]


@pytest.mark.parametrize("argv,message", BENCH_CASES, ids=[" ".join(c[0]) for c in BENCH_CASES])
def test_bench_bad_option_is_one_line_and_status_2(argv, message, capsys):
    """The benchmark's options fail as the main job's do, before it looks for a GPU."""
    from vesk_mla.__main__ import main

    assert main(["bench", *argv]) == 2
    captured = capsys.readouterr()
    lines = captured.err.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith(f"python -m vesk_mla bench: error: {message}"), captured.err
    assert "usage:" not in captured.err
