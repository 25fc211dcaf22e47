"""The kernel report's replay of SASS control codes and its model figures.

The replay's own tests run on hand-made instruction sequences and need nothing built. The budgets
read the sm_90a SASS of the built GPU module (skipped without it, cuobjdump or nvdisasm): each
warpgroup's path per steady key tile, the joint replay per tile and the per-call figures may not
grow by more than 5% over the figures of this build (kernel_report/budgets.py).
"""

import os
import re

import kernel_report as kr
from kernel_report.budgets import BUDGET_CALL_US, BUDGET_OWN_PATH, BUDGET_REPLAY, GROWTH
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
rp = kr.replay_sass
LAT = rp.Latencies()
MACHINE = rp.Machine()


def _times(rep, warp=0):
    return [e.time for e in rep.events if e.warp == warp]


# ------------------------------------------------------------------ control codes


@pytest.mark.parametrize("high, fields", [
    # words of the built bf16 kernel: LDG (stall 4, yield, releases 5 with its result, 2 once read),
    # LDS.64 (stall 2, releases 1, waits for 1), LDGDEPBAR (releases 0)
    (0x000568000C1E1900, (4, True, 5, 2, 0)),
    (0x002E640008000A00, (2, True, 1, 7, 0b10)),
    (0x000E240000000000, (2, True, 0, 7, 0)),
])
def test_control_fields_decode_from_the_high_word(high, fields):
    c = rp.decode_control(high)
    assert (c.stall, c.yield_, c.write_barrier, c.read_barrier, c.wait_mask) == fields
    assert rp.decode_control(rp.encode_control(*fields)) == c


# ------------------------------------------------------------------ one warp


@pytest.mark.parametrize("stalls, times", [
    ([1, 1, 1], [0, 1, 2]),
    ([4, 1, 2], [0, 4, 5]),
    ([15, 13, 0], [0, 15, 28]),  # stall 0 still takes the issue clock
])
def test_stall_counts_space_the_issues(stalls, times):
    steps = rp.parse_steps("\n".join(f"FADD R{i}, R{i}, R{i} ; stall={s}" for i, s in enumerate(stalls)))
    rep = rp.replay([steps], iterations=2)
    got = _times(rep)
    assert got[:3] == times
    # the loop wraps after the last stall
    assert got[3] == times[-1] + max(1, stalls[-1])


@pytest.mark.parametrize("producer, latency", [
    ("MUFU.EX2 R1, R2", LAT.mufu),
    ("SHFL.BFLY PT, R1, R2, 0x1, 0x1f", LAT.shfl),
    ("LDS.64 R1, [R2]", LAT.lds),
    ("LDG.E R1, desc[UR4][R2.64]", LAT.global_load),
])
def test_a_waiting_instruction_issues_when_the_scoreboard_releases(producer, latency):
    waits = rp.parse_steps(f"{producer} ; stall=1 wb=3\nFADD R4, R5, R5 ; stall=1\nFADD R6, R1, R1 ; wait=3")
    assert _times(rp.replay([waits]))[2] == latency
    # without the wait mask the consumer goes at its stall count: the replay does not guess
    # dependencies ptxas did not write
    free = rp.parse_steps(f"{producer} ; stall=1 wb=3\nFADD R4, R5, R5 ; stall=1\nFADD R6, R1, R1")
    assert _times(rp.replay([free]))[2] == 2
    # a wait on another scoreboard does not wait for this one
    other = rp.parse_steps(f"{producer} ; stall=1 wb=3\nFADD R4, R5, R5 ; stall=1\nFADD R6, R1, R1 ; wait=2")
    assert _times(rp.replay([other]))[2] == 2


def test_a_read_scoreboard_releases_once_the_sources_are_read():
    steps = rp.parse_steps("STS [R1], R2 ; stall=1 rb=0\nMOV R2, RZ ; wait=0")
    assert _times(rp.replay([steps]))[1] == LAT.read


def test_a_mufu_burst_runs_at_four_lanes_per_clock_per_scheduler():
    burst = rp.parse_steps("\n".join(f"MUFU.EX2 R{i}, R{i + 20} ; stall=1 wb={i % 6}" for i in range(8)))
    per = 32 // MACHINE.mufu_lanes_per_clk
    assert per == 8
    assert _times(rp.replay([burst]))[:8] == [per * i for i in range(8)]
    # two warps on one scheduler share its MUFU unit: 16 MUFUs take 16 slots of 8 clk
    two = rp.replay([burst, burst], schedulers=[0, 0])
    assert max(_times(two, 0)[:8] + _times(two, 1)[:8]) == per * 15
    # on two schedulers each has its own unit
    apart = rp.replay([burst, burst], schedulers=[0, 1])
    assert _times(apart, 0)[:8] == _times(apart, 1)[:8] == [per * i for i in range(8)]


def test_one_scheduler_issues_one_instruction_per_clock_across_its_warps():
    steps = rp.parse_steps("\n".join("FADD R1, R1, R2 ; stall=1" for _ in range(4)))
    rep = rp.replay([steps, steps], schedulers=[0, 0])
    assert sorted(_times(rep, 0)[:4] + _times(rep, 1)[:4]) == list(range(8))


# ------------------------------------------------------------------ two warps, the tensor pipe


def test_two_warps_join_at_a_named_barrier():
    """Warp 0 works 60 clocks and arrives; warp 1 syncs at once and then waits for it: its next
    instruction issues at warp 0's arrival plus the barrier's completion time, its own path
    excludes the wait, and the critical path of warp 1's next iteration runs through warp 0."""
    worker = rp.parse_steps("\n".join("FFMA R1, R1, R2, R3 ; stall=15" for _ in range(4)) +
                            "\nBAR.ARV 0x7, 0x100 ; stall=1")
    waiter = rp.parse_steps("BAR.SYNC.DEFER_BLOCKING 0x7, 0x100 ; stall=1\nFADD R1, R1, R1 ; stall=1")
    rep = rp.replay([worker, waiter], iterations=4, schedulers=[0, 1])
    arrive = [e.time for e in rep.events if e.warp == 0 and e.step.op == "BAR"]
    after = [e.time for e in rep.events if e.warp == 1 and e.step.op == "FADD"]
    assert arrive[:3] == [60, 121, 182]
    assert after == [a + LAT.barrier for a in arrive]
    assert rep.period(1, 2) == rep.period(0, 2) == 61
    assert rp.own_path(rep, 1) == pytest.approx(2)  # the sync and the add, no waiting
    path = rp.critical_path(rep, 1, 1, ["worker", "waiter"])
    assert [st.who for st in path][0] == "worker" and sum(st.clk for st in path) == pytest.approx(61)
    # a barrier nobody else arrives at is a deadlock, not a wrong time
    with pytest.raises(RuntimeError, match="deadlock"):
        rp.replay([waiter, rp.parse_steps("FADD R1, R1, R1")], schedulers=[0, 1])


@pytest.mark.parametrize("first", [10, 20])
def test_period_and_own_path_average_whole_cycles_of_an_alternating_steady_state(first):
    """Two key tiles in flight can settle into iterations of alternating lengths (10 and 20
    clocks here, after a longer first one): the period and the own path are their mean, whichever
    length the replay ends on."""
    lengths = [40] + [first if i % 2 == 0 else 30 - first for i in range(7)]
    starts = [sum(lengths[:i]) for i in range(len(lengths) + 1)]
    warp = rp.WarpState([], 0, iteration_starts=[rp.Event(0, None, i, t) for i, t in enumerate(starts)],
                        barrier_wait=[0.0] * len(lengths))
    rep = rp.Replay([], [], [warp], len(lengths))
    assert rep.period(0) == 15
    assert rp.own_path(rep, 0) == 15


PESSIMISTIC_MMA = rp.Machine(mma_rate=0.9, small_n_mma_rate=((16, 0.33), (32, 0.5)))


@pytest.mark.parametrize("opcode, operands, machine, clk", [
    ("HGMMA.64x64x16.F32.BF16", ["R24", "gdesc[UR4]", "RZ"], MACHINE, 32),  # 131072 FLOP / 4096; 4 KB / 128 B
    ("HGMMA.64x256x16.F32.BF16", ["R24", "R152", "gdesc[UR16].tnspB", "R24"], MACHINE, 128),  # B: 8 KB in 64
    ("HGMMA.64x8x16.F32.BF16", ["R24", "gdesc[UR4]", "RZ"], MACHINE, (64 * 16 + 8 * 16) * 2 / 128),  # smem-bound
    # N >= 64 at 90% of the dense rate; below 64 the rate of the smallest listed N at or above it
    ("HGMMA.64x64x16.F32.BF16", ["R24", "gdesc[UR4]", "RZ"], PESSIMISTIC_MMA, 32 / 0.9),
    ("HGMMA.64x16x16.F32.BF16", ["R24", "gdesc[UR4]", "RZ"], PESSIMISTIC_MMA, 8 / 0.33),  # above its 20 clk of smem
    ("HGMMA.64x8x16.F32.BF16", ["R24", "gdesc[UR4]", "RZ"], PESSIMISTIC_MMA, 18),  # SS: still its smem reads
    ("HGMMA.64x8x16.F32.BF16", ["R24", "R152", "gdesc[UR16]", "R24"], PESSIMISTIC_MMA, 4 / 0.33),  # RS
    ("HGMMA.64x32x16.F32.BF16", ["R24", "R152", "gdesc[UR16]", "R24"], PESSIMISTIC_MMA, 16 / 0.5),
])
def test_mma_time_follows_its_shape(opcode, operands, machine, clk):
    assert rp.mma_clk(opcode, operands, machine) == pytest.approx(clk)


def test_the_tensor_pipe_is_shared_and_waits_cover_their_groups():
    """Two warpgroups issue an MMA group each at clock 0: the pipe runs them one after the other,
    and each warpgroup's wait releases at the end of its own group."""
    group = rp.parse_steps("WARPGROUP.ARRIVE\n"
                           "HGMMA.64x64x16.F32.BF16 R24, gdesc[UR4], RZ\n"
                           "HGMMA.64x64x16.F32.BF16 R24, gdesc[UR4], R24, gsb0\n"
                           "WARPGROUP.DEPBAR.LE gsb0, 0x0\n"
                           "FADD R24, R24, R24")
    rep = rp.replay([group, group], schedulers=[0, 1])
    # both warpgroups issue their first MMA at clock 1 (after the arrive), the second at 2: the
    # pipe takes them in that order, 32 clk each
    assert [(m.label, m.time, m.end) for m in rep.mmas] == [
        ("warp 0", 1, 33), ("warp 1", 33, 65), ("warp 0", 65, 97), ("warp 1", 97, 129)]
    after = sorted(e.time for e in rep.events if e.step.op == "FADD")
    assert after == [97 + 1, 129 + 1]  # each wait ends with its own group; the add one clock later
    # a fill latency delays each group's results, not the pipe: the MMAs run as before
    filled = rp.replay([group, group], schedulers=[0, 1], machine=rp.Machine(mma_fill_clk=64))
    assert [(m.time, m.end) for m in filled.mmas] == [(m.time, m.end) for m in rep.mmas]
    assert sorted(e.time for e in filled.events if e.step.op == "FADD") == [97 + 64 + 1, 129 + 64 + 1]
    # keeping one group in flight does not wait for it
    keep = rp.parse_steps("HGMMA.64x64x16.F32.BF16 R24, gdesc[UR4], RZ, gsb0\nWARPGROUP.DEPBAR.LE gsb0, 0x1\nFADD R1, R1, R1")
    assert _times(rp.replay([keep]))[2] == 2


def test_a_copy_group_lands_after_latency_and_bytes():
    machine = rp.Machine(copy_latency=100, copy_bytes_per_clk=32.0)
    steps = rp.parse_steps("LDGSTS.E.BYPASS.LTC128B.128 [R1], desc[UR4][R2.64]\n"
                           "LDGSTS.E.BYPASS.LTC128B.128 [R1+0x800], desc[UR4][R2.64+0x80]\n"
                           "LDGDEPBAR ; wb=0\n"
                           "DEPBAR.LE SB0, 0x0\nFADD R1, R1, R1")
    t = _times(rp.replay([steps], machine=machine))
    assert t[3] == 100 + 2 * 16 * 128 / 32  # two copies of 16 B for each of a warpgroup's threads
    # DEPBAR.LE SB0, 1 leaves the newest group in flight
    two = rp.parse_steps("LDGSTS.E.BYPASS.LTC128B.128 [R1], desc[UR4][R2.64]\nLDGDEPBAR ; wb=0\n"
                         "LDGSTS.E.BYPASS.LTC128B.128 [R1], desc[UR4][R2.64]\nLDGDEPBAR ; wb=0\n"
                         "DEPBAR.LE SB0, 0x1\nFADD R1, R1, R1")
    assert _times(rp.replay([two], machine=machine))[4] == 100 + 16 * 128 / 32


@pytest.mark.parametrize("gap, second_lands", [
    # issued 2 clk apart: the second group's bytes follow the first's through the SM's channel
    # (on its own it would land at 2 + 100 + 64)
    (0, 100 + 64 + 64),
    # issued after the first has landed: its own latency, the channel idle
    (200, 2 + 200 + 100 + 64),
])
def test_copy_groups_in_flight_share_the_channel(gap, second_lands):
    machine = rp.Machine(copy_latency=100, copy_bytes_per_clk=32.0)  # a group of 16 B x 128: 64 clk
    steps = rp.parse_steps("LDGSTS.E.BYPASS.LTC128B.128 [R1], desc[UR4][R2.64]\nLDGDEPBAR ; wb=0\n" +
                           (f"FADD R3, R3, R3 ; stall={gap}\n" if gap else "") +
                           "LDGSTS.E.BYPASS.LTC128B.128 [R1], desc[UR4][R2.64]\nLDGDEPBAR ; wb=0\n"
                           "DEPBAR.LE SB0, 0x0\nFADD R1, R1, R1")
    rep = rp.replay([steps], machine=machine)
    assert _times(rep)[-2] == second_lands  # the wait for both groups
    # the wait's critical path is the memory's: the copies' latency and transfer, nothing issued
    path = rp.critical_path(rp.replay([steps], iterations=2, machine=machine), 0, 0, ["w"])
    assert any(st.who == "cp.async (memory)" for st in path)


CHAIN = ("WARPGROUP.ARRIVE\n" + "HGMMA.64x64x16.F32.BF16 R24, gdesc[UR4], R24\n" * 3 +
         "HGMMA.64x64x16.F32.BF16 R24, gdesc[UR4], R24, gsb0\n")
COPY = "LDGSTS.E.BYPASS.LTC128B.128 [R1], desc[UR4][R2.64]\nLDGDEPBAR ; wb=0\n"
WAIT = "WARPGROUP.DEPBAR.LE gsb0, 0x0\nFADD R1, R1, R1"


@pytest.mark.parametrize("listing, latency, shared, unshared", [
    # The copy first: its 2 KB land over clocks 0..32 at 64 B/clk; the chain's first MMA (issued at
    # 3, 4 KB of operands) reads 29 x 64 B beside it and the other 2240 B at 128 B/clk: it ends at
    # 49.5 instead of 35, and the three after it (32 clk each) follow.
    (COPY + CHAIN + WAIT, 0, 49.5 + 96, 3 + 128),
    # The chain first (its first MMA on the pipe from clock 1), the copy issued at 5 and landing
    # over 15..47: the MMA in the pipe reads 14 x 128 B, then 32 x 64 B beside the landing and
    # the last 256 B after it, so it ends at 49 instead of 33.
    (CHAIN + COPY + WAIT, 10, 49 + 96, 1 + 128),
])
def test_landing_copies_and_mma_operand_reads_share_shared_memory(listing, latency, shared, unshared):
    """Shared memory at 128 B/clk: while a copy group lands its 64 B/clk, an SS MMA (64x64x16:
    32 clk of MMA, 4 KB of operands) reads its operands at the 64 B/clk left, clock by clock, and
    so does an MMA already in the pipe when the copy is issued; without the sharing the MMAs run
    at their shape's time."""
    steps = rp.parse_steps(listing)
    for share, chain_end in ((True, shared), (False, unshared)):
        machine = rp.Machine(copy_latency=latency, copy_bytes_per_clk=64.0, smem_shared_with_copies=share)
        rep = rp.replay([steps], machine=machine)
        assert rep.mmas[-1].end == pytest.approx(chain_end), share
        assert _times(rep)[-1] == pytest.approx(chain_end + 1)  # the add after the wait


@pytest.mark.parametrize("lanes, clk", [(None, 1), (4, 8)])
def test_conversions_run_at_the_conversion_units_rate(lanes, clk):
    """At 4 lanes/clk per scheduler (16 per SM) a warp's F2FP holds its scheduler's conversion unit
    8 clk: a burst of eight issues one per 8 clk, and two warps on one scheduler share the unit;
    other instructions between them issue at their stall counts, and without a rate the burst goes
    at one per clock."""
    machine = rp.Machine(conversion_lanes_per_clk=lanes)
    burst = rp.parse_steps("\n".join(f"F2FP.BF16.F32.PACK_AB R{i}, R{i + 20}, R{i + 21} ; stall=1" for i in range(8)))
    assert _times(rp.replay([burst], machine=machine)) == [clk * i for i in range(8)]
    two = rp.replay([burst, burst], schedulers=[0, 0], machine=machine)
    assert max(_times(two, 0) + _times(two, 1)) == max(clk * 15, 15)
    mixed = rp.parse_steps("F2FP.F16.E4M3.UNPACK_B R1, R2 ; stall=1\nFADD R3, R3, R3 ; stall=1\n"
                           "F2FP.F16.E4M3.UNPACK_B R4, R5 ; stall=1\nFADD R6, R6, R6 ; stall=1")
    assert _times(rp.replay([mixed], machine=machine)) == [0, 1, max(clk, 2), max(clk, 2) + 1]


# ------------------------------------------------------------------ markers and the loop walk


def test_a_marked_block_behind_a_branch_is_left_out_of_the_steady_tile(tmp_path):
    """loop_steps takes a forward branch whose range holds an instruction of a marked block named
    in `skip`, and walks through any other forward branch; the marker comes from the source line
    the instruction's line-table frame names."""
    src = tmp_path / "k.h"
    src.write_text("int a;\nscale(x);  // report: rescale\nother(x);\n")
    f = str(src)

    def ins(i, text, line):
        return kr.parse_instr(0x10 * i, text, [(f, line)])

    instrs = [ins(0, "FADD R1, R1, R1", 1), ins(1, "@P0 BRA `(.L_x_1)", 1), ins(2, "FMUL R2, R2, R3", 2),
              ins(3, "FMUL R4, R4, R3", 2), ins(4, "FADD R5, R5, R5", 1), ins(5, "@P1 BRA `(.L_x_2)", 1),
              ins(6, "FADD R6, R6, R6", 3), ins(7, "FADD R7, R7, R7", 1), ins(8, "@P2 BRA `(.L_x_0)", 1)]
    k = kr.Kernel("k", instrs=instrs, labels={".L_x_0": 0, ".L_x_1": 4, ".L_x_2": 7})
    assert kr.markers(instrs[2]) == {"rescale"} and kr.markers(instrs[6]) == set()
    (lp,) = kr.find_loops(k)
    walk = lambda skip: [s.index for s in kr.loop_steps(k, lp, skip)]  # noqa: E731
    assert walk(("rescale",)) == [0, 1, 4, 5, 6, 7, 8]
    assert walk(()) == list(range(9))


# ------------------------------------------------------------------ the built module




def _kind(name):
    cache = "fp8" if kr.is_fp8(name) else "element"
    if kr.is_sparse(name):  # keys gathered slot by slot
        cache = "sparse-fp8" if cache == "fp8" else "sparse"
    return (cache, "bf16" if "bfloat16" in name else "fp16", re.search(r"ELb([01])E", name).group(1))


@pytest.fixture(scope="module")
def report():
    module = kr.find_gpu_module()
    if module is None or kr.find_tool("cuobjdump") is None or kr.find_tool("nvdisasm") is None:
        pytest.skip("needs the GPU module, cuobjdump and nvdisasm")
    rep = kr.build_report(module)
    # The padded instances (the small-row ones are held by tests/python/test_sass.py).
    padded = dict(rep, kernels={n: s for n, s in rep["kernels"].items() if not kr.is_small(n)})
    return padded, kr.format_report(rep, detail=True)


def test_each_warpgroups_path_and_the_replay_per_tile_stay_within_budget(report):
    rep, _ = report
    assert sorted(_kind(n) for n in rep["kernels"]) == sorted(BUDGET_OWN_PATH)
    for name, s in rep["kernels"].items():
        kind = _kind(name)
        m = s["model_pessimistic"]
        for w, budget in zip(("wg0", "wg1"), BUDGET_OWN_PATH[kind]):
            assert m[0]["own_path"][w] <= budget * GROWTH, (s["demangled"], w, m[0]["own_path"][w])
        for case, budget in zip(m, BUDGET_REPLAY[kind]):
            assert case["replay_clk"] <= budget * GROWTH, (s["demangled"], case["heads"], case["tokens"], case["replay_clk"])


def test_per_call_figures_stay_within_budget_and_use_the_plan(report):
    rep, _ = report
    for name, s in rep["kernels"].items():
        calls = s.get("calls_pessimistic")
        if not calls:
            pytest.skip("the per-call figures need the simulated module (the plan)")
        assert [(c["batch"], c["seqlen_k"], c["heads"]) for c in calls] == [(128, 4096, 128), (8, 1024, 128)]
        for c, budget in zip(calls, BUDGET_CALL_US[_kind(name)]):
            assert c["total_us"] <= budget * GROWTH, (s["demangled"], c)
            # 128 heads: two query tiles per part, one part per two SMs
            assert c["parts"] == 66 and c["blocks"] == 132, c
            assert c["total_us"] >= c["hbm_floor_us"] and c["attention_us"] >= c["tail_us"] >= 0, c
        # 8 sequences over 66 parts: every sequence is split and combined
        assert calls[1]["split_sequences"] == 8 and calls[1]["combine_us"] > 0, calls[1]
        # 128 sequences of 4096 keys: none is split, and the launcher still launches the combine
        # grid of 128 x 128 blocks, which costs its waves of blocks on either machine
        for c in (s["calls"][0], calls[0]):
            assert c["split_sequences"] == 0 and c["combine_blocks"] == 128 * 128, c
            assert c["combine_us"] > 0 and c["total_us"] >= c["launch_us"] + c["attention_us"] + c["combine_us"] - 0.01, c


def test_the_model_never_beats_its_bounds(report):
    rep, _ = report
    for s in rep["kernels"].values():
        for key, hw in kr.MACHINES:
            for m in s[key]:
                assert m["hardware"] == hw.name
                assert m["clk_per_tile"] >= max(m["clk"].values()) - 0.1 and m["clk_per_tile"] >= m["tensor_clk"], m
                assert m["clk"]["replay"] >= m["tensor_clk"], m  # the replay holds the pipe's MMA time
                peak_tflops = hw.sms * hw.flop_per_clk_sm * hw.clock_ghz / 1000
                assert m["gbps"] <= hw.hbm_tbps * 1000 + 1e-6 and m["tflops"] <= peak_tflops * hw.mma_rate, m
        # The pessimistic machine is never faster than today's.
        for today, pessimistic in (("model", "model_pessimistic"), ("model_h20", "model_h20_pessimistic")):
            for a, b in zip(s[today], s[pessimistic]):
                assert b["clk_per_tile"] >= a["clk_per_tile"] - 0.5, (s["demangled"], a["heads"], a["tokens"])


FINDINGS_WG0 = """
FMNMX R10, R1, R2, !PT ; stall=2
FMNMX R10, R10, R3, !PT ; stall=2
FMNMX R10, R4, R10, !PT ; stall=2
FMNMX R11, R5, R6, !PT ; stall=2
FSETP.GEU.AND P6, PT, R20, -126, PT ; stall=13
@!P6 FMUL R20, R20, 0.5 ; stall=4
MUFU.EX2 R21, R20 ; stall=2 wb=2
@!P6 FMUL R21, R21, R21 ; stall=1 wait=2
FSETP.GEU.AND P6, PT, R22, -126, PT ; stall=13
MUFU.EX2 R23, R22 ; stall=2 wb=2
FADD R30, R30, R30 ; stall=1
FSETP.GEU.AND P3, PT, R24, 1, PT ; stall=1
"""
FINDINGS_WG1 = """
WARPGROUP.ARRIVE
HGMMA.64x256x16.F32.BF16 R24, R152, gdesc[UR16].tnspB, R24
HGMMA.64x256x16.F32.BF16 R24, R156, gdesc[UR16].tnspB, R24, gsb0
WARPGROUP.ARRIVE
HGMMA.64x256x16.F32.BF16 R24, R160, gdesc[UR16].tnspB, R24
HGMMA.64x256x16.F32.BF16 R24, R164, gdesc[UR16].tnspB, R24, gsb0
LDS.64 R2, [R3] ; wb=1
STS.128 [R3], R4 ; wait=1
WARPGROUP.DEPBAR.LE gsb0, 0x0
"""


def test_the_findings_are_read_from_the_listing_and_the_replay():
    """On a small listing: the MUFU followed by a predicated FMUL waiting on its scoreboard (one
    of two), the range checks against -126 and their predicates, the longest dependent FMNMX
    chain (3: the fourth starts a new one), the tensor pipe idle between the P V halves and what
    warpgroup 1 issues after its last MMA group."""
    steps = {"wg0": rp.parse_steps(FINDINGS_WG0), "wg1": rp.parse_steps(FINDINGS_WG1)}
    for i, st in enumerate(steps["wg1"]):
        st.index = 100 + i  # indices of the kernel are unique across both loops
    rep = rp.replay([steps["wg0"], steps["wg1"]], kr.REPLAY_ITERATIONS, [0, 0])
    it = kr.REPLAY_ITERATIONS - 2
    f = kr.findings(None, steps, rep, it, fp8=True)
    e = f["exp2_fmul_waits_on_mufu"]
    assert (e["pairs"], e["mufu"]) == (1, 2)
    mufu_t = {ev.step.index: ev.time for ev in rep.events if ev.iteration == it and ev.warp == 0}
    assert e["replay_clk_mufu_to_fmul"] == mufu_t[7] - mufu_t[6] == LAT.mufu
    assert f["fsetp"]["range_checks"] == 2 and f["fsetp"]["predicates_written"] == {"P6": 2}
    assert f["fsetp"]["stall_13_or_more"] == 2 and f["fmnmx_longest_chain"] == 3
    assert f["pv_halves_bubble_clk"] is None  # warpgroup 0 issues no P V here: no halves to compare
    a = f["wg1_after_second_pv"]
    assert (a["instructions"], a["lds"], a["sts"]) == (6, 1, 1)
    assert a["smem_clk"] == (8 + 16) * 128 / 128
    assert a["instructions_per_latent_value"] == round(6 * 128 / (64 * 512), 2)


def test_the_findings_of_the_built_instances_are_consistent(report):
    rep, text = report
    for name, s in rep["kernels"].items():
        f = s["model"][0]["findings"]
        e = f["exp2_fmul_waits_on_mufu"]
        assert 0 <= e["pairs"] <= e["mufu"] <= s["loops"]["wg0"]["mufu"], f
        assert f["fsetp"]["range_checks"] <= f["fsetp"]["count"], f
        assert f["pv_halves_bubble_clk"] is not None and f["pv_halves_bubble_clk"] >= 0, f
        a = f["wg1_after_second_pv"]
        assert (a["instructions_per_latent_value"] is None) == (not kr.is_fp8(name)), a
        if kr.is_fp8(name):
            # the marked dequantisation, under 3.7 instructions per latent value (e4m3 pair to
            # float16 pair, two to float, two products, one pack: 3 per value, and the accesses)
            assert a["dequant_instructions"] > 0 and a["instructions_per_latent_value"] < 3.7, a
    assert "findings (warpgroup 0)" in text and "findings (warpgroup 1)" in text


def test_the_softmax_of_the_built_instances_has_no_serial_stalls(report):
    """Every exp2's MUFU issues without a predicated squaring behind it, its range checks carry no
    long stall, and the row maxima are trees (16 scores: 4 levels, the previous maximum and two
    shuffle steps on top)."""
    rep, _ = report
    for name, s in rep["kernels"].items():
        f = s["model"][0]["findings"]
        # 32 scores and 2 rescale factors per thread (a causal instance has one more, in its mask)
        assert s["loops"]["wg0"]["mufu"] >= 34, (s["demangled"], s["loops"]["wg0"]["mufu"])
        assert f["exp2_fmul_waits_on_mufu"]["pairs"] == 0, (s["demangled"], f["exp2_fmul_waits_on_mufu"])
        assert f["fsetp"]["range_checks"] >= 34 and f["fsetp"]["stall_13_or_more"] == 0, (s["demangled"], f["fsetp"])
        assert f["fmnmx_longest_chain"] <= 7, (s["demangled"], f["fmnmx_longest_chain"])


def test_markers_pick_the_rescale_and_mask_blocks(report):
    """The markers on the kernel sources lead to the instructions: warpgroup 0's steady tile
    without the mask block is shorter by the masked instructions, and skipping the rescale too
    shortens both warpgroups by their 128 multiplications each."""
    rep, _ = report
    for name, s in rep["kernels"].items():
        m = s["model"][0]
        for w in ("wg0", "wg1"):
            assert s["loops"][w]["rescale"] >= 128, (w, s["loops"][w])
            assert m["instructions"][w] - m["instructions_settled"][w] >= 128, (w, m["instructions"], m["instructions_settled"])
        assert s["loops"]["wg0"]["mask"] > 0
        if kr.is_sparse(name):
            # The mask of the columns without a key applies to every gathered tile (no branch): the
            # steady tile holds it. Warpgroup 1's zero fill of rows without a key ("no-key") is
            # left out: in a steady tile every row is a key.
            assert m["instructions"]["wg0"] == s["loops"]["wg0"]["instructions"], s["demangled"]
            assert m["instructions"]["wg1"] < s["loops"]["wg1"]["instructions"], s["demangled"]
        else:
            assert m["instructions"]["wg0"] <= s["loops"]["wg0"]["instructions"] - s["loops"]["wg0"]["mask"]
            assert m["instructions"]["wg1"] == s["loops"]["wg1"]["instructions"]  # nothing of warpgroup 1 is masked


def test_every_figure_is_labelled_a_model_and_the_assumptions_are_printed(report):
    rep, text = report
    for line in text.splitlines():
        if re.search(r"\b(us|GB/s|TB/s|TFLOPS|clk)\b", line) and not line.startswith("  - "):
            assert "model" in line, line
    assumptions = "\n".join(rep["model_assumptions"])
    for fact in (f"MUFU {LAT.mufu}", f"SHFL {LAT.shfl}", f"LDS {LAT.lds}", "HBM 3.0 TB/s", "35 B/clk",
                 "128 B/clk", "STREAM", "16/clk per SM"):
        assert fact in assumptions, fact
    assert "3.35 TB/s" not in text


def test_the_plan_is_the_simulated_modules_and_leaves_the_device_as_it_was():
    """The per-call figures take the parts of get_mla_metadata for 132 SMs whatever the simulated
    device reports, and restore what it reported."""
    vesk_mla = pytest.importorskip("vesk_mla")
    if not vesk_mla.sim_module_loaded():
        pytest.skip("needs the simulated module")
    vesk_mla.set_sim_device_properties(9, 0, 78)
    parts, num_splits = kr.plan([4096] * 128, 128)
    assert vesk_mla.sim_device_properties() == (9, 0, 78)
    assert len(parts) == 66 and num_splits[0] == 0 and len(num_splits) == 129
    # every sequence's tokens are covered once by the parts' ranges, in order
    covered = {}
    for begin_idx, begin_seqlen, end_idx, end_seqlen, *_ in parts:
        for b in range(begin_idx, end_idx + 1):
            lo = begin_seqlen if b == begin_idx else 0
            hi = end_seqlen if b == end_idx else 4096
            covered.setdefault(b, []).append((lo, hi))
    assert all(sorted(covered[b])[0][0] == 0 and sorted(covered[b])[-1][1] == 4096 for b in range(128))


def test_the_bubble_between_the_p_v_halves_is_the_second_halfs_lateness():
    """Warpgroup 0 issues the first half's two MMAs, arrives, spends 600 clk on the second half of
    P and arrives again; warpgroup 1 issues its two after the first arrive. The pipe runs the four
    first-half MMAs in 512 clk from warpgroup 0's first issue; the second half's first MMA issues
    605 clk after it (two MMA issues, the arrive, 600 clk, the arrive, the fence): 93 idle clk."""
    mma = "HGMMA.64x256x16.F32.BF16 R24, R152, gdesc[UR16].tnspB, R24"
    half = [mma, mma + ", gsb0"]
    wg0 = rp.parse_steps("\n".join(["WARPGROUP.ARRIVE", *half, "BAR.ARV 0x7, 0x100"] +
                                   ["FADD R1, R1, R1 ; stall=15"] * 40 +
                                   ["BAR.ARV 0x9, 0x100", "WARPGROUP.ARRIVE", *half, "WARPGROUP.DEPBAR.LE gsb0, 0x0",
                                    "BAR.SYNC 0x0"]))
    wg1 = rp.parse_steps("\n".join(["BAR.SYNC 0x7, 0x100", "WARPGROUP.ARRIVE", *half, "BAR.SYNC 0x9, 0x100",
                                    "WARPGROUP.ARRIVE", *half, "WARPGROUP.DEPBAR.LE gsb0, 0x0", "BAR.SYNC 0x0"]))
    for i, st in enumerate(wg1):
        st.index = 100 + i
    rep = rp.replay([wg0, wg1], kr.REPLAY_ITERATIONS, [0, 0])
    f = kr.findings(None, {"wg0": wg0, "wg1": wg1}, rep, kr.REPLAY_ITERATIONS - 2, fp8=False)
    assert f["pv_halves_bubble_clk"] == 605 - 4 * 128
    # a second half ready in time leaves no bubble
    quick = rp.parse_steps("\n".join(["WARPGROUP.ARRIVE", *half, "BAR.ARV 0x7, 0x100"] +
                                     ["FADD R1, R1, R1 ; stall=15"] * 20 +
                                     ["BAR.ARV 0x9, 0x100", "WARPGROUP.ARRIVE", *half, "WARPGROUP.DEPBAR.LE gsb0, 0x0",
                                      "BAR.SYNC 0x0"]))
    rep = rp.replay([quick, wg1], kr.REPLAY_ITERATIONS, [0, 0])
    f = kr.findings(None, {"wg0": quick, "wg1": wg1}, rep, kr.REPLAY_ITERATIONS - 2, fp8=False)
    assert f["pv_halves_bubble_clk"] == 0
