"""The SASS replay's mbarriers, TMA loads, noinc arrivals and setmaxnreg budgets.

Hand-made listings need nothing built; the last tests read the SASS of the two-stage TMA pipeline
in tests/gpu/device_facilities_sm90.cu (built into build/main with the GPU module; skipped without
it, cuobjdump or nvdisasm).
"""

import os

import pytest

from test_kernel_report import ROOT, kr, rp

A = rp.sass_async
LAT = rp.Latencies()
# 8 KB boxes at 32 B/clk: 256 clk of transfer after 600 of latency
MACHINE = rp.Machine(copy_latency=600, copy_bytes_per_clk=32.0)
LANDS = 600 + 8192 / 32
WAKE = LAT.barrier + LAT.mbarrier_retry  # a phase's last landing or arrival to its waiter's next issue
FULL, EMPTY = 0x4000, 0x4010  # barrier addresses (stage s: + 8 s)


def _times(rep, warp, op):
    return [e.time for e in rep.events if e.warp == warp and e.step.opcode.startswith(op)]


def _registers(**values):
    return A.Registers(values)


@pytest.mark.parametrize("listing, register, value", [
    # the shared window's base as ptxas computes it: the CTA's rank << 24 above 0x400
    ("S2UR UR8, SR_CgaCtaId\nUMOV UR4, 0x400\nULEA UR8, UR8, UR4, 0x18\nUIADD3 UR9, UR8, 0x4008, URZ", "UR9", 0x4408),
    ("S2R R3, SR_CgaCtaId\nMOV R0, 0x400\nLEA R6, R3, R0, 0x18\nIMAD.U32 R7, RZ, RZ, R6", "R7", 0x400),
    # the parity: flipped by an xor, in bit 31 for the wait
    ("MOV R2, 0x1\nLOP3.LUT R2, R2, 0x1, RZ, 0x3c, !PT\nLOP3.LUT R2, R2, 0x1, RZ, 0x3c, !PT\nSHF.L.U32 R3, R2, 0x1f, RZ",
     "R3", 0x80000000),
    ("IMAD.MOV.U32 R2, RZ, RZ, 0x2000\nIADD3 R2, R2, -0x800, RZ", "R2", 0x1800),
    ("MOV R2, 0x10\n@!PT MOV R2, 0x20", "R2", 0x10),  # never executed
    # what overwrites a known register leaves it unknown, not stale: a load, an MMA's
    # accumulators (R24 .. R55 for 64 x 64 in f32), the pair of a wide product
    ("MOV R6, 0x400\nLDS R6, [R1]", "R6", None),
    ("MOV R40, 0x400\nHGMMA.64x64x16.F32.BF16 R24, gdesc[UR4], RZ, gsb0", "R40", None),
    ("MOV R3, 0x400\nIMAD.WIDE R2, R7, 0x4, R4", "R3", None),
    ("MOV R5, 0x400\nSHFL.BFLY PT, R5, R4, 0x1, 0x1f", "R5", None),
])
def test_register_values_follow_the_address_arithmetic(listing, register, value):
    regs = A.Registers()
    for s in rp.parse_steps(listing):
        regs.step(s.opcode, s.operands, s.text.split()[0] if s.text.startswith("@") else "")
    assert regs.value(register) == value


WORK = "FFMA R10, R10, R11, R12 ; stall=15\n"
# The parity register flips once per iteration; the wait takes it in bit 31.
FLIP = "LOP3.LUT R2, R2, 0x1, RZ, 0x3c, !PT ; stall=1\nSHF.L.U32 R3, R2, 0x1f, RZ ; stall=1\n"
ISSUE = f"UMOV UR9, {FULL:#x} ; stall=1\nSYNCS.ARRIVE.TRANS64 RZ, [{FULL:#x}], 0x2000 ; stall=1\n" \
        "UTMALDG.2D [UR8], [UR14], desc[UR6] ; stall=1\n"
WAIT = f"SYNCS.PHASECHK.TRANS64.TRYWAIT P0, [{FULL:#x}], R3 ; stall=1\n"


@pytest.mark.parametrize("body, parity_before_flip, period, exposed", [
    # Waited for in the iteration that loads it: the flip, the three issues up to the load, the
    # landing, the wake, then 40 x 15 clk of work, every iteration.
    (FLIP + ISSUE + WAIT + WORK * 40, 1, 4 + LANDS + WAKE + 40 * 15, True),
    # Issued an iteration ahead (the first wait, on parity 1, passes on the fresh barrier): the
    # 600 clk of work run under the 856 of the load; the round trip from one load to the next is
    # the landing, the wake and the two issues after the wait.
    (FLIP + WAIT + ISSUE + WORK * 40, 0, LANDS + WAKE + 2, True),
    # ... and 80 x 15 clk of work hide it: the wait passes at once, the iteration is its issues.
    (FLIP + WAIT + ISSUE + WORK * 80, 0, 6 + 80 * 15, False),
    # A bulk copy (cp.async.bulk) is a load like a TMA box, of the bytes its barrier expects.
    (FLIP + ISSUE.replace("UTMALDG.2D [UR8], [UR14], desc[UR6]", "UBLKCP.S.G [UR8], [UR4], UR6") + WAIT + WORK * 40, 1,
     4 + LANDS + WAKE + 40 * 15, True),
])
def test_a_tma_stage_hides_its_load_only_when_issued_early_enough(body, parity_before_flip, period, exposed):
    """One warp loads an 8 KB box by TMA and waits for it on its full barrier, its arrival
    expecting the box's bytes: waited for at once, every iteration pays the copy latency, the
    transfer and the wake; issued an iteration ahead, only what the work does not cover."""
    steps = rp.parse_steps(body)
    rep = rp.replay([steps], iterations=6, machine=MACHINE, registers=[_registers(R2=parity_before_flip)])
    assert rep.period(0) == pytest.approx(period)
    path = rp.critical_path(rep, 0, 3, ["w"])
    assert any(st.who == "TMA (memory)" for st in path) == exposed


PRODUCER = (f"UMOV UR9, {FULL:#x} ; stall=1\nUMOV UR17, {FULL + 8:#x} ; stall=1\n" + FLIP +
            f"SYNCS.PHASECHK.TRANS64.TRYWAIT P0, [{EMPTY:#x}], R3 ; stall=1\n"
            f"SYNCS.ARRIVE.TRANS64 RZ, [{FULL:#x}], 0x2000 ; stall=1\n"
            "UTMALDG.2D [UR8], [UR14], desc[UR6] ; stall=1\n"
            f"SYNCS.PHASECHK.TRANS64.TRYWAIT P0, [{EMPTY + 8:#x}], R3 ; stall=1\n"
            f"SYNCS.ARRIVE.TRANS64 RZ, [{FULL + 8:#x}], 0x2000 ; stall=1\n"
            "UTMALDG.2D [UR16], [UR14], desc[UR6] ; stall=1\n")


def consumer(work):
    return (FLIP + f"SYNCS.PHASECHK.TRANS64.TRYWAIT P0, [{FULL:#x}], R3 ; stall=1\n" + WORK * work +
            f"SYNCS.ARRIVE.TRANS64.A1T0 RZ, [{EMPTY:#x}], RZ ; stall=1\n"
            f"SYNCS.PHASECHK.TRANS64.TRYWAIT P0, [{FULL + 8:#x}], R3 ; stall=1\n" + WORK * work +
            f"SYNCS.ARRIVE.TRANS64.A1T0 RZ, [{EMPTY + 8:#x}], RZ ; stall=1\n")


@pytest.mark.parametrize("work, rate, period", [
    # Latency-bound: from one load of a stage to the next, its landing, the consumer's wake, its
    # 15 clk of work up to its arrival on empty, the producer's wake and its arrival on full
    # before the load; both stages are in flight at once.
    (1, 32.0, LANDS + WAKE + 15 + WAKE + 1),
    # Channel-bound at 4 B/clk: each box takes 2,048 clk and the second stage's bytes follow the
    # first's, so the channel carries both boxes each iteration, longer than a stage's round trip.
    (1, 4.0, 2 * 8192 / 4),
    # Consumer-bound: 2 x 100 x 15 clk of work per iteration, the loads landing under it.
    (100, 32.0, 2 + 2 * (1 + 100 * 15 + 1)),
])
def test_a_producer_and_a_consumer_over_two_stages(work, rate, period):
    """The producer waits on each stage's empty barrier (parity 1 first: fresh stages pass), arms
    its full barrier with the box's bytes and loads it; the consumer waits on full, works, and
    releases the stage on empty. The period is the longer of the stage's round trip and the
    consumer's work."""
    steps = [rp.parse_steps(consumer(work)), rp.parse_steps(PRODUCER)]
    machine = rp.Machine(copy_latency=600, copy_bytes_per_clk=rate)
    rep = rp.replay(steps, iterations=8, schedulers=[0, 1], machine=machine,
                    registers=[_registers(R2=1), _registers(R2=0)])
    assert rep.period(0) == pytest.approx(period)
    assert rep.period(1) == pytest.approx(period)
    # the fresh stages pass the producer's first waits: both loads go at their issue slots (two
    # moves, the flip, the wait and the arrival before the first; a wait and an arrival between)
    assert _times(rep, 1, "UTMALDG")[:2] == [6, 9]


@pytest.mark.parametrize("listings, registers, error", [
    # The TMA completes on stage 1's barrier, the arrival expects the bytes on stage 0's.
    ([f"UMOV UR9, {FULL + 8:#x}\nSYNCS.ARRIVE.TRANS64 RZ, [{FULL:#x}], 0x2000\nUTMALDG.2D [UR8], [UR14], desc[UR6]\n"
      f"SYNCS.PHASECHK.TRANS64.TRYWAIT P0, [{FULL:#x}], 0x0"], [{}], "no arrive expects bytes"),
    # A wait on a barrier nothing arrives on.
    ([f"SYNCS.PHASECHK.TRANS64.TRYWAIT P0, [{EMPTY:#x}], 0x0\nFADD R1, R1, R1"], [{}], "nothing in the loops arrives"),
    # The consumer waits on the parity of the phase before: both wait for ever.
    ([f"SYNCS.PHASECHK.TRANS64.TRYWAIT P0, [{FULL:#x}], R3\nSYNCS.ARRIVE.TRANS64.A1T0 RZ, [{EMPTY:#x}], RZ",
      f"SYNCS.PHASECHK.TRANS64.TRYWAIT P0, [{EMPTY:#x}], R3\nSYNCS.ARRIVE.TRANS64.A1T0 RZ, [{FULL:#x}], RZ"],
     [{"R3": 0}, {"R3": 0}], "deadlock.*mbarrier 0x4000"),
    # A barrier address the SASS does not give (a register loaded from memory).
    (["LDS R6, [R1]\nSYNCS.ARRIVE.TRANS64.A1T0 RZ, [R6+0x10], RZ"], [{}], r"barrier address is not known"),
    # A form of the async families the replay does not know.
    (["UTMASTG.2D [UR8], [UR14]"], [{}], "cannot price UTMASTG.2D"),
    (["ARRIVES.LDGSTSBAR.64 [0x4000]"], [{}], "cannot price ARRIVES.LDGSTSBAR.64"),
])
def test_a_wrong_pairing_or_an_unknown_form_fails_loudly(listings, registers, error):
    """A barrier pairing the replay cannot complete, an operand it cannot read and an instruction
    it cannot price each end the replay with an error naming it, never a figure."""
    steps = [rp.parse_steps(text) for text in listings]
    with pytest.raises(RuntimeError, match=error):
        rp.replay(steps, iterations=2, schedulers=list(range(len(steps))), machine=MACHINE,
                  registers=[A.Registers(r.copy()) for r in registers])


COPY = "LDGSTS.E.BYPASS.LTC128B.128 [R1], desc[UR4][R2.64] ; stall=1\n"


@pytest.mark.parametrize("copier, lands", [
    # Two copies (16 B for each of 128 threads: 4 KB, 128 clk) and the noinc arrival.
    (COPY * 2 + f"ARRIVES.LDGSTSBAR.64.ARVCNT [{FULL:#x}] ; stall=1\n", 600 + 128),
    # A group committed before counts too: the arrival waits for every earlier copy of the
    # thread; the second group's bytes follow the first's through the channel.
    (COPY + "LDGDEPBAR ; stall=1 wb=0\n" + COPY + f"ARRIVES.LDGSTSBAR.64.ARVCNT [{FULL:#x}] ; stall=1\n",
     600 + 128),
    # Without copies before it the arrival is made at once.
    (f"FADD R1, R1, R1 ; stall=1\nARRIVES.LDGSTSBAR.64.ARVCNT [{FULL:#x}] ; stall=1\n", 1),
])
def test_a_noinc_arrival_completes_when_the_threads_copies_have_landed(copier, lands):
    """A gathered stage: warp 0 copies rows by cp.async and arrives on the full barrier with
    cp.async.mbarrier.arrive.noinc; warp 1's wait returns once those copies have landed."""
    waiter = f"SYNCS.PHASECHK.TRANS64.TRYWAIT P0, [{FULL:#x}], 0x0 ; stall=1\nFADD R1, R1, R1 ; stall=1\n"
    rep = rp.replay([rp.parse_steps(copier + "EXIT"), rp.parse_steps(waiter)], schedulers=[0, 1], machine=MACHINE)
    assert _times(rep, 1, "FADD") == [lands + WAKE]


# ------------------------------------------------------------------ register budgets, a producer warpgroup


def _kernel(body):
    """A kernel from listing lines in nvdisasm's form (labels as they are, instructions numbered)."""
    lines, addr = ["//--------------------- .text.k --------------------------"], 0
    for line in body.strip().splitlines():
        if line.startswith(".L_x"):
            lines.append(line)
        else:
            lines.append(f"        /*{addr:04x}*/                   {line} ;")
            addr += 0x10
    return kr.parse_sass("\n".join(lines) + "\n")["k"]


@pytest.mark.parametrize("budget, fits", [(0x28, False), (0x40, True)])
def test_a_warpgroups_budget_is_its_setmaxnreg_and_its_registers_must_fit(budget, fits):
    """A warpgroup that lowers its budget to 40 registers and then runs an MMA into R24..R55 does
    not fit; at 64 it does."""
    k = _kernel(f"USETMAXREG.DEALLOC.CTAPOOL {budget:#x}\n.L_x_1:\nWARPGROUP.ARRIVE\n"
                "HGMMA.64x64x16.F32.BF16 R24, gdesc[UR4], RZ, gsb0\n"
                "LDGSTS.E.BYPASS.LTC128B.128 [R1], desc[UR4][R2.64]\n@!P0 BRA `(.L_x_1)\nEXIT")
    assert kr.register_budgets(k) == {"wg1": {"budget": budget, "from": "setmaxnreg", "registers": 56, "fits": fits}}


def _consumer_loop(label, mma):
    return f"""USETMAXREG.TRY_ALLOC.CTAPOOL UP0, 0xe8
.L_x_{label}:
SHF.L.U32 R3, R2, 0x1f, RZ
SYNCS.PHASECHK.TRANS64.TRYWAIT P2, [UR8+0x4000], R3
WARPGROUP.ARRIVE
{mma}
WARPGROUP.DEPBAR.LE gsb0, 0x0
SYNCS.ARRIVE.TRANS64.A1T0 RZ, [UR8+0x4010], RZ
LOP3.LUT R2, R2, 0x1, RZ, 0x3c, !PT
@!P3 BRA `(.L_x_{label})
EXIT
"""


# Two consumer warpgroups (an SS MMA, an RS one) and a producer warpgroup over one stage: the
# producer loads a 16-bit key tile (64 x 1152 B = 0x12000) by TMA once both consumers have
# released the stage.
THREE_WARPGROUPS = ("S2UR UR8, SR_CgaCtaId\nUMOV UR4, 0x400\nULEA UR8, UR8, UR4, 0x18\nMOV R2, RZ\n"
                    "S2R R0, SR_TID.X\nISETP.GE.AND P0, PT, R0, 0x100, PT\n@P0 BRA `(.L_x_3)\n"
                    "ISETP.GE.AND P1, PT, R0, 0x80, PT\n@P1 BRA `(.L_x_2)\n" +
                    _consumer_loop(1, "HGMMA.64x64x16.F32.BF16 R24, gdesc[UR4], RZ, gsb0") + ".L_x_2:\n" +
                    _consumer_loop(4, "HGMMA.64x64x16.F32.BF16 R24, R60, gdesc[UR4], RZ, gsb0") + """.L_x_3:
USETMAXREG.DEALLOC.CTAPOOL 0x28
UIADD3 UR9, UR8, 0x4000, URZ
MOV R4, RZ
.L_x_5:
LOP3.LUT R4, R4, 0x1, RZ, 0x3c, !PT
SHF.L.U32 R5, R4, 0x1f, RZ
SYNCS.PHASECHK.TRANS64.TRYWAIT P2, [UR8+0x4010], R5
IMAD.MOV.U32 R6, RZ, RZ, 0x12000
SYNCS.ARRIVE.TRANS64 RZ, [UR8+0x4000], R6
UTMALDG.2D [UR8], [UR14], desc[UR6]
@!P3 BRA `(.L_x_5)
EXIT
""")


def test_the_report_models_a_kernel_with_a_producer_warpgroup():
    """The report finds the three warpgroups' loops and budgets and replays them as three warps:
    the tile's bytes come from the producer's expected bytes (its TMA box), and with one stage a
    tile's time is the load (latency and the tile at the copy rate), the consumers' wake, their two
    MMAs one after the other on the pipe with an issue before and after, the producer's wake and
    its two issues before the next load."""
    k = _kernel(THREE_WARPGROUPS)
    assert set(kr.key_tile_loops(k)) == {"wg0", "wg1", "producer"}
    assert {w: (b["budget"], b["fits"]) for w, b in kr.register_budgets(k).items()} == {
        "wg0": (232, True), "wg1": (232, True), "producer": (40, True)}
    hw = kr.Hardware()
    m = kr.tile_model(k, 128, 1, False, hw, detail=True)
    assert m["t_copy"] == pytest.approx(hw.copy_latency_clk + 0x12000 / min(hw.l2_bytes_per_clk_sm, 2 * hw.hbm_bytes_per_clk_sm), abs=0.1)
    assert m["replay_clk"] == pytest.approx(m["t_copy"] + WAKE + 1 + 2 * 32 + 1 + WAKE + 2, abs=0.1)
    assert set(m["own_path"]) == {"wg0", "wg1", "producer"}
    assert m["critical_path_share"]["TMA (memory)"] == pytest.approx(m["t_copy"], abs=0.1)


# ------------------------------------------------------------------ a compiled pipeline

FACILITIES = os.path.join(ROOT, "build", "main", "CMakeFiles", "vesk_device_facilities_sm90.dir", "tests", "gpu",
                          "device_facilities_sm90.cu.o")


@pytest.fixture(scope="module")
def two_stage():
    if not os.path.exists(FACILITIES) or kr.find_tool("cuobjdump") is None or kr.find_tool("nvdisasm") is None:
        pytest.skip("needs build/main's device facilities object, cuobjdump and nvdisasm")
    return next(k for n, k in kr.load(FACILITIES).items() if "two_stage_kernel" in n)


def _stalls(steps, first, last):
    """Clocks from issuing `first` to issuing `last` at their stall counts (first match of each)."""
    i = next(j for j, s in enumerate(steps) if s.text.startswith(first))
    j = next(j for j, s in enumerate(steps) if j > i and s.text.startswith(last))
    return sum(max(1, s.ctl.stall) for s in steps[i:j])


def test_the_compiled_two_stage_pipeline_replays_to_its_hand_count(two_stage):
    """The consumer's and the producer's loops of the compiled kernel: the barriers at the
    addresses ptxas computes from the shared window's base, the parities it flips, the 8 KB the
    producer's arrival expects (the box's bytes). Two stages in flight, the consumer quick: a
    stage's round trip is its load landing (latency + 8 KB at the channel's rate), the wake of the
    consumer, its issue to its arrival on empty, the wake of the producer and its issue to its next
    load; the listing's stall counts give the issues."""
    loops = kr.find_loops(two_stage)
    assert len(loops) == 2  # the retry, elect-one and setmaxnreg loops are no loops of work
    consumer_steps, producer_steps = (kr.loop_steps(two_stage, lp) for lp in loops)
    assert sum(s.op == "UTMALDG" for s in producer_steps) == 2
    rep = rp.replay([consumer_steps, producer_steps], iterations=8, schedulers=[0, 1], machine=MACHINE,
                    registers=[kr.entry_registers(two_stage, lp) for lp in loops])
    consumer_issue = _stalls(consumer_steps, "@!P0 BRA", "SYNCS.ARRIVE")
    producer_issue = _stalls(producer_steps, "@!P0 BRA", "UTMALDG")
    assert rep.period(0) == pytest.approx(LANDS + WAKE + consumer_issue + WAKE + producer_issue)
    assert kr.register_budgets(two_stage) == {"producer": {"budget": 40, "from": "setmaxnreg", "registers": 8, "fits": True}}
    # the inits, at the shared window's base 0x400: full barriers of count 1, empty ones of 128
    full, empty = 0x400 + 2 * 8192, 0x400 + 2 * 8192 + 16
    assert kr.mbarrier_inits(two_stage) == {f"{full:#x}": 1, f"{full + 8:#x}": 1, f"{empty:#x}": 128, f"{empty + 8:#x}": 128}
