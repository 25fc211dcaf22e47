"""Fuzzing of mha_fwd_kvcache_mla with mutated valid calls (shapes, strides, dtypes, devices,
values of every index tensor, plans of other calls). Each call runs in a forked child, so a
crash or hang is a failure of the case, not of the run. Accepted outcomes only: a check error,
the reference's result, or NaN (out and lse) in exactly the batch rows a bad value touched while
the other rows equal the reference.

With checked mode on, every bad value must be a check error. With it off, bad values reach the
device, whose bounds guards turn the touched rows into NaN."""

from __future__ import annotations

import io
import os
import pickle
import time

import pytest
import torch

import vesk_mla
from safety_cases import HEADS, call, reference, valid_call

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import HealthCheck, given, settings, strategies as st  # noqa: E402

pytestmark = pytest.mark.skipif(not vesk_mla.sim_module_loaded(), reason="simulated module not built")

INT32 = st.integers(-2**31, 2**31 - 1)
TENSORS = ["q", "kcache", "seqlens_k", "block_table", "tile_scheduler_metadata", "num_splits"]


def _in_child(args, checked: bool, seconds=120.0):
    """('error', text) | ('result', out, lse) | ('crash', wait status or None for a hang)."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        try:
            torch.set_num_threads(1)
            os.environ["VESK_MLA_CHECKED"] = "1" if checked else "0"
            try:
                out, lse = call(args)
                payload = ("result", out.clone(), lse.clone())
            except (RuntimeError, ValueError, TypeError) as exc:
                payload = ("error", f"{type(exc).__name__}: {str(exc).splitlines()[0] if str(exc) else ''}")
            buf = io.BytesIO()
            torch.save(payload, buf)
            data = buf.getvalue()
            with os.fdopen(w, "wb") as f:
                f.write(data)
            os._exit(0)
        except BaseException:  # noqa: BLE001
            os._exit(5)
    os.close(w)
    chunks = []
    deadline = time.monotonic() + seconds
    with os.fdopen(r, "rb") as f:
        os.set_blocking(f.fileno(), False)
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            try:
                chunk = f.read()
                if chunk:
                    chunks.append(chunk)
            except BlockingIOError:
                pass
            if done:
                try:
                    rest = f.read()
                    if rest:
                        chunks.append(rest)
                except BlockingIOError:
                    pass
                break
            if time.monotonic() > deadline:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                return ("crash", None)
            time.sleep(0.01)
    if status != 0 or not chunks:
        return ("crash", status)
    return torch.load(io.BytesIO(b"".join(chunks)), weights_only=False)


# ------------------------------------------------------------------------------ mutations
# Each returns the batch rows its bad value touches (None: a structural change that must be
# either a check error or the reference's result of the mutated call).


@st.composite
def mutations(draw):
    kind = draw(st.sampled_from(["value_table", "value_seqlens", "value_plan", "value_splits", "other_plan",
                                 "shape", "stride", "dtype", "device", "none"]))
    return kind, draw(st.randoms(use_true_random=False))


def _apply(kind, rnd, a):
    batch = a["q"].shape[0]
    if kind == "none":
        return set()
    if kind == "value_table":
        b = rnd.randrange(batch)
        used = -(-int(a["seqlens_k"][b]) // 64)
        if used == 0:
            return set()  # nothing of this row is read
        j = rnd.randrange(used)
        t = a["block_table"].clone()
        t[b, j] = rnd.choice([-1, a["kcache"].shape[0], -2**31, 2**31 - 1, rnd.randint(-2**31, 2**31 - 1)])
        a["block_table"] = t
        return {b}
    if kind == "value_seqlens":
        b = rnd.randrange(batch)
        s = a["seqlens_k"].clone()
        s[b] = rnd.choice([-1, -2**31, 2**31 - 1, a["block_table"].shape[1] * 64 + 1, rnd.randint(-2**31, 2**31 - 1)])
        a["seqlens_k"] = s
        return set(range(batch))  # the plan no longer fits the batch either
    if kind in ("value_plan", "value_splits"):
        name = "tile_scheduler_metadata" if kind == "value_plan" else "num_splits"
        t = a[name].clone()
        flat = t.view(-1)
        i = rnd.randrange(flat.numel() if kind == "value_splits" else t.shape[0] * 5)
        if kind == "value_plan":
            i = (i // 5) * t.shape[1] + i % 5
        flat[i] = rnd.choice([-1, 2**31 - 1, -2**31, rnd.randint(-2**31, 2**31 - 1), int(flat[i]) + 1])
        a[name] = t
        return set(range(batch))
    if kind == "other_plan":
        lens = torch.tensor([rnd.randint(0, 3000) for _ in range(rnd.randint(1, 8))], dtype=torch.int32)
        tsm, ns = vesk_mla.get_mla_metadata(lens, HEADS, 1)
        which = rnd.choice(["both", "tsm", "ns"])
        if which in ("both", "tsm"):
            a["tile_scheduler_metadata"] = tsm
        if which in ("both", "ns"):
            a["num_splits"] = ns
        return set(range(batch))
    name = rnd.choice(TENSORS)
    t = a[name]
    if kind == "shape":
        choice = rnd.choice(["unsqueeze", "drop", "narrow"])
        if choice == "unsqueeze":
            a[name] = t.unsqueeze(rnd.randrange(t.dim() + 1))
        elif choice == "drop" and t.dim() > 0:
            a[name] = t.select(rnd.randrange(t.dim()), 0)
        elif t.dim() > 0 and t.shape[-1] > 1:
            a[name] = t.narrow(-1, 0, t.shape[-1] - 1)
    elif kind == "stride" and t.dim() > 0:
        wide = torch.cat([t, t], dim=-1)
        a[name] = wide[..., ::2] if rnd.random() < 0.5 else wide.narrow(-1, t.shape[-1], t.shape[-1])
    elif kind == "dtype":
        a[name] = t.to(rnd.choice([torch.int64, torch.float32, torch.float16, torch.int16]))
    elif kind == "device":
        a[name] = t.to("meta")
    return None


def _rows_equal_reference(args, out, lse, rows) -> bool:
    from safety_cases import close_to_reference

    return close_to_reference(args, out, lse, rows=sorted(rows))


def _judge(original, mutated, touched, outcome, checked):
    tag = outcome[0]
    assert tag != "crash", f"the call crashed or hung (wait status {outcome[1]})"
    if tag == "error":
        assert outcome[1].strip(), "an error without text"
        return
    _, out, lse = outcome
    batch = out.shape[0]
    if touched is None or not touched:
        # Structural change or none: the reference of the mutated call, everywhere.
        assert _rows_equal_reference(mutated, out, lse, range(batch)), "result differs from the reference"
        return
    assert not checked, "checked mode let a bad value through"
    nan_rows = {b for b in range(batch) if torch.isnan(out[b]).all() and torch.isnan(lse[b]).all()}
    partly = {b for b in range(batch) if torch.isnan(out[b]).any() or torch.isnan(lse[b]).any()} - nan_rows
    assert not partly, f"rows {sorted(partly)} are partly NaN"
    assert nan_rows <= touched, f"NaN in rows {sorted(nan_rows - touched)} that no bad value touched"
    # Rows that came out as numbers must be the reference's (of the unmutated inputs: a bad plan
    # or page must never give plausible but wrong numbers).
    assert _rows_equal_reference(original, out, lse, set(range(batch)) - nan_rows), "wrong numbers returned as success"


SEQLENS = st.lists(st.integers(0, 700), min_size=1, max_size=3)


def _sound(a) -> bool:
    """Whether the index values of an (unmutated-shape) call are all good: lengths within the
    table, used pages within the cache, and the plan equal to a fresh one."""
    s, t, num_blocks = a["seqlens_k"], a["block_table"], a["kcache"].shape[0]
    if (s < 0).any() or (s > t.shape[1] * 64).any():
        return False
    for b, n in enumerate(s.tolist()):
        used = t[b, : -(-n // 64)]
        if ((used < 0) | (used >= num_blocks)).any():
            return False
    tsm, ns = a["tile_scheduler_metadata"], a["num_splits"]
    fresh_tsm, fresh_ns = vesk_mla.get_mla_metadata(s, HEADS, 1)
    return (tsm.shape == fresh_tsm.shape and torch.equal(tsm[:, :5], fresh_tsm[:, :5])
            and ns.numel() >= s.numel() + 1 and torch.equal(ns[: s.numel() + 1], fresh_ns))


def _fuzz(checked, seqlens, mutation):
    kind, rnd = mutation
    original = valid_call(seqlens=tuple(seqlens), spare_columns=1, seed=len(seqlens))
    mutated = {k: v for k, v in original.items()}
    touched = _apply(kind, rnd, mutated)
    if touched and _sound(mutated):
        touched = set()  # the new value happens to be good: the reference of the mutated call
    outcome = _in_child(mutated, checked)
    _judge(original, mutated, touched, outcome, checked)


FUZZ_SETTINGS = settings(max_examples=30, deadline=None, derandomize=True, database=None,
                         suppress_health_check=[HealthCheck.too_slow])


@FUZZ_SETTINGS
@given(seqlens=SEQLENS, mutation=mutations())
def test_fuzz_checked_mode(seqlens, mutation):
    _fuzz(True, seqlens, mutation)


@FUZZ_SETTINGS
@given(seqlens=SEQLENS, mutation=mutations())
def test_fuzz_unchecked_bad_values_give_nan_rows(seqlens, mutation):
    _fuzz(False, seqlens, mutation)
