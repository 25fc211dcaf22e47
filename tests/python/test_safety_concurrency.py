"""Several Python threads calling both operators while one of them passes a stale plan, and fork from a
thread while another thread is inside a simulated launch: no hang, no crash, the other calls
right."""

from __future__ import annotations

import os
import threading

import pytest
import torch

import vesk_mla
from safety_cases import HEADS, call, close_to_reference, valid_call

pytestmark = pytest.mark.skipif(not vesk_mla.sim_module_loaded(), reason="simulated module not built")



def test_one_thread_faults_the_others_stay_right(monkeypatch):
    monkeypatch.setenv("VESK_MLA_CHECKED", "0")  # let the fault reach the simulated device
    cases = [valid_call(seqlens=s, seed=i) for i, s in enumerate([(100, 300), (64,), (700, 5, 129)])]
    results, errors = {}, []

    def good(i):
        try:
            a = cases[i]
            for _ in range(3):
                tsm, ns = vesk_mla.get_mla_metadata(a["seqlens_k"], HEADS, 1)
                b = dict(a, tile_scheduler_metadata=tsm, num_splits=ns)
                results.setdefault(i, []).append(close_to_reference(b, *call(b)))
        except Exception as exc:  # noqa: BLE001  (reported below)
            errors.append(repr(exc))

    faults = []

    def faulty():
        # A plan made for a larger batch: the attention must give NaN rows, and nothing else.
        stale = valid_call(seqlens=(100, 300, 700, 64), seed=9)
        bad = valid_call(seqlens=(100, 300), seed=9)
        bad = dict(bad, tile_scheduler_metadata=stale["tile_scheduler_metadata"], num_splits=stale["num_splits"])
        for _ in range(4):
            try:
                out, lse = call(bad)
                faults.append("nan" if torch.isnan(out.float()).any() else "a wrong plan gave numbers")
            except RuntimeError as exc:
                faults.append(str(exc).splitlines()[0])

    threads = [threading.Thread(target=good, args=(i,)) for i in range(len(cases))] + [threading.Thread(target=faulty)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=240)
    assert not any(t.is_alive() for t in threads), "a thread hangs"
    assert not errors
    assert results == {i: [True] * 3 for i in range(len(cases))}
    assert faults == ["nan"] * 4, faults


def _wait_child(pid, seconds=60.0):
    import time

    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return status
        time.sleep(0.02)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    return None


def test_fork_during_another_threads_launch():
    """The child launches while the parent's other thread was inside a launch at the fork. The
    child uses one intra-op thread and compares with results computed before the fork (PyTorch's
    OpenMP pool is not usable in a forked child, whatever this package does)."""
    import time

    a = valid_call(seqlens=(2000, 3000, 1500))  # a launch long enough to fork inside it
    small = valid_call(seqlens=(100,))
    expected_a, expected_small = call(a), call(small)
    assert close_to_reference(a, *expected_a) and close_to_reference(small, *expected_small)
    out = []

    def launching():
        for _ in range(3):
            o, lse = call(a)
            out.append(torch.equal(o, expected_a[0]) and torch.equal(lse, expected_a[1]))

    t = threading.Thread(target=launching)
    t.start()
    statuses = []
    for _ in range(3):
        time.sleep(0.05)
        pid = os.fork()
        if pid == 0:  # the child runs a launch of its own and reports by its exit status
            try:
                torch.set_num_threads(1)
                o, lse = call(small)
                os._exit(0 if torch.equal(o, expected_small[0]) and torch.equal(lse, expected_small[1]) else 3)
            except BaseException:  # noqa: BLE001
                os._exit(4)
        statuses.append(_wait_child(pid))
    t.join(timeout=240)
    assert not t.is_alive()
    assert statuses == [0, 0, 0], "children: None = hung, else the raw wait status"
    assert out == [True] * 3
