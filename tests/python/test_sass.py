"""The sm_90a SASS of the attention kernels, read from the built GPU module with nvdisasm.

What the simulator cannot see: the instructions nvcc actually emitted. Checked per attention
instance: the warpgroup MMA shapes and counts of each key-tile loop, no local memory, and that no
instruction touches an MMA chain's accumulator or A registers between its WARPGROUP.ARRIVE and the
WARPGROUP.DEPBAR that covers it. The kernel report (tools/kernel_report) is run as a
command and its figures are held to budgets.

Needs the GPU module, cuobjdump and nvdisasm (PyPI's nvidia-cuda-cuobjdump / -nvdisasm); skips
otherwise. The checker's own tests run on small SASS fixtures and need none of these.
"""

import json
import os
import re
import shutil
import subprocess

import kernel_report as kr
from kernel_report.budgets import (BUDGET_H20_SMALL_ROW_RATIO, BUDGET_KERNEL, BUDGET_LOOP, BUDGET_REGISTERS,
                                    BUDGET_SMALL_REGISTERS, GROWTH)
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
REPORT_SCRIPT = os.path.join(ROOT, "scripts", "kernel_report.sh")


def _tools():
    return kr.find_tool("cuobjdump") is not None and kr.find_tool("nvdisasm") is not None


@pytest.fixture(scope="module")
def attention():
    module = kr.find_gpu_module(os.path.join(ROOT, "python", "vesk_mla"))
    if module is None or not _tools():
        pytest.skip("needs the GPU module, cuobjdump and nvdisasm")
    found = {n: k for n, k in kr.attention_kernels(kr.load(module)).items() if not kr.is_small(n)}
    kinds = sorted(_kind(n) for n in found)
    # Sparse attention has no causal instance.
    assert kinds == sorted([(cache, dtype, causal) for cache in ("element", "fp8") for dtype in ("bf16", "fp16")
                            for causal in "01"]
                           + [(cache, dtype, "0") for cache in ("sparse", "sparse-fp8") for dtype in ("bf16", "fp16")]), \
        sorted(found)
    return found


def _kind(name):
    """(cache format, query type, causal flag) of an attention instance's mangled name; the cache
    format of a sparse instance (keys gathered slot by slot) is "sparse" or "sparse-fp8"."""
    cache = "fp8" if kr.is_fp8(name) else "element"
    if kr.is_sparse(name):
        cache = "sparse-fp8" if cache == "fp8" else "sparse"
    return (cache, "bf16" if "bfloat16" in name else "fp16", re.search(r"ELb([01])E", name).group(1))


def _types(name):
    # SASS names the input type for bf16 and leaves f16 implicit.
    return "F32.BF16" if "bfloat16" in name else "F32"


def _loop_faults(name, k):
    """Departures of one attention instance from its expected key-tile loops: the MMA shapes and
    counts per warpgroup, their grouping into chains (36 score MMAs in one chain and the 4 P V MMAs
    in two chains of 2, one per half of P; ptxas serialises the MMAs, one chain each, when it finds
    registers touched inside a chain), the cp.async count, the operand register counts, and chains
    without a wait."""
    faults = []
    loops = kr.main_loops(k)
    if set(loops) != {"wg0", "wg1"}:
        return [f"key-tile loops found: {sorted(loops)}"]
    t = _types(name)
    want = {"wg0": {f"64x64x16 SS {t}": 36, f"64x256x16 RS {t} tnspB": 4}, "wg1": {f"64x256x16 RS {t} tnspB": 4}}
    for wg, stats in loops.items():
        if stats.hgmma != want[wg]:
            faults.append(f"{wg} MMAs per key tile {stats.hgmma}, expected {want[wg]}")
    for lp in kr.find_loops(k):
        if not lp.inner:
            continue
        for ch in kr.find_chains(k, lp.start, lp.end):
            if not ch.mmas:
                continue
            h = kr.hgmma(k.instrs[ch.mmas[0]])
            if len(ch.mmas) != {64: 36, 256: 2}[h.n]:
                faults.append(f"chain of {len(ch.mmas)} x {h.shape} at /*{k.instrs[ch.arrive].addr:04x}*/ (serialised MMAs?)")
    # 64 x 576 x 2 B / 16 B / 128 threads; FP8 rows: 4 latent units, the scales and 1 rope unit per
    # thread and row, 4 rows.
    if (loops["wg1"].ldgsts, loops["wg0"].ldgsts) != (24 if kr.is_fp8(name) else 36, 0):
        faults.append(f"cp.async per key tile: wg0 {loops['wg0'].ldgsts}, wg1 {loops['wg1'].ldgsts}")
    # Operands as the atoms define them: S in 32 f32 registers, O's half in 128, P in 4.
    for ins in k.instrs:
        if ins.op == "HGMMA":
            h = kr.hgmma(ins)
            if (len(h.acc), len(h.a)) != ({64: 32, 256: 128}[h.n], {"SS": 0, "RS": 4}[h.kind]):
                faults.append(f"operands of {ins.text}")
    chains = kr.find_chains(k)
    if sum(len(c.mmas) for c in chains) != sum(1 for i in k.instrs if i.op == "HGMMA"):
        faults.append("MMAs outside any chain")
    faults += [f"chain at /*{k.instrs[c.arrive].addr:04x}*/ never waited for" for c in chains if c.depbar is None]
    return faults


def test_key_tile_loops_issue_36_score_and_4_pv_mmas_per_warpgroup(attention):
    for name, k in attention.items():
        assert _loop_faults(name, k) == [], k.demangled


def test_no_local_memory_and_no_stack(attention):
    for name, k in attention.items():
        local = [i.text for i in k.instrs if i.op in ("LDL", "STL")]
        assert local == [], (k.demangled, local[:5])
        assert k.resources["LOCAL"] == 0 and k.resources["STACK"] == 0, (k.demangled, k.resources)


def test_shared_tiles_are_reached_through_the_shared_window(attention):
    """Every shared-memory access of the kernel is an LDS/STS/LDGSTS: a swizzle applied through
    pointer bits turns the tile copies, the zero fill and the output staging into generic LD/ST
    with 64-bit address arithmetic (and the kernel reads and writes global memory as LDG/STG)."""
    for name, k in attention.items():
        generic = [i.text for i in k.instrs if i.op in ("LD", "ST")]
        assert generic == [], (k.demangled, len(generic), generic[:4])


def test_output_rescale_follows_the_p_ready_barrier_behind_a_branch(attention):
    """Warpgroup 1 waits at the P-ready barrier for warpgroup 0's arrive: the 128 multiplications
    of warpgroup 0's rescale belong after that arrive, where they overlap warpgroup 1's P V, and
    in both warpgroups a branch skips them when the factors are 1."""
    for name, k in attention.items():
        for lp in kr.find_loops(k):
            if not lp.inner:
                continue
            body = range(lp.start, lp.end + 1)
            rescale = [i for i in body if "rescale" in kr.markers(k.instrs[i])]
            if not rescale:
                continue
            bars = [i for i in body if k.instrs[i].op == "BAR" and i < rescale[0]]
            assert bars and k.instrs[bars[-1]].operands[0] == "0x7", (k.demangled, k.instrs[rescale[0]].text)
            assert len([i for i in rescale if k.instrs[i].op == "FMUL"]) == 128, k.demangled
            between = [k.instrs[i] for i in range(bars[-1] + 1, rescale[0])]
            assert any(i.op == "BRA" and (i.pred or "P" in i.operands[0]) for i in between), (k.demangled, [i.text for i in between])


def test_no_instruction_touches_an_mma_chain_before_its_wait(attention):
    for name, k in attention.items():
        bad = kr.check_chains(k)
        assert bad == [], (k.demangled, [str(v) for v in bad])


# ------------------------------------------------------------------ the chain checker on fixtures

@pytest.fixture(scope="module")
def append_kernels():
    module = kr.find_gpu_module(os.path.join(ROOT, "python", "vesk_mla"))
    if module is None or not _tools():
        pytest.skip("needs the GPU module, cuobjdump and nvdisasm")
    found = {n: k for n, k in kr.load(module).items() if "vesk_append_kvcache" in n}
    # 16-bit and FP8 kernels, each for bf16 and fp16 inputs and int64 (l) and int32 (i) slots.
    kinds = sorted(("fp8" in n, "bfloat16" in n, n[-len("EEv18Vesk_append_params") - 1]) for n in found)
    assert kinds == sorted((f, b, s) for f in (False, True) for b in (False, True) for s in "il"), sorted(found)
    return found


def test_append_kernels_move_rows_in_16_bytes_and_convert_in_hardware(append_kernels):
    """Each lane loads and stores its chunks with 128-bit accesses (three of each: 16-bit rows
    are 72 chunks over 32 lanes; an FP8 lane loads two latent chunks and one rope chunk and
    stores codes, scales and rope); the FP8 kernel packs its 16 codes with 8 e4m3x2 conversions
    and reduces each group's amax with 3 shuffles (plus 3 that gather the scales); no local
    memory."""
    for name, k in append_kernels.items():
        ops = [i.opcode for i in k.instrs]
        assert ops.count("LDG.E.128") == 3 and ops.count("STG.E.128") == 3, (k.demangled, sorted(set(ops)))
        assert not [o for o in ops if o.startswith(("STG", "LDG")) and o not in ("STG.E.128", "LDG.E.128",
                                                                                  "LDG.E", "LDG.E.64")], k.demangled
        assert not [i.text for i in k.instrs if i.op in ("LDL", "STL")], k.demangled
        e4m3 = [o for o in ops if o.startswith("F2FP.SATFINITE.E4M3.F32")]
        shuffles = [o for o in ops if o.startswith("SHFL")]
        if "fp8" in name:
            assert (len(e4m3), len(shuffles)) == (8, 6), (k.demangled, e4m3, shuffles)
        else:
            assert (e4m3, shuffles) == ([], []), k.demangled


HEAD = """//--------------------- .text.fixture --------------------------
.text.fixture:
"""


def _sass(body):
    """A kernel listing from lines of 'OPCODE operands' (addresses added)."""
    lines = [HEAD]
    addr = 0
    for ln in body.strip().splitlines():
        ln = ln.strip()
        if ln.endswith(":"):
            lines.append(ln)
            continue
        lines.append(f"        /*{addr:04x}*/                   {ln} ;")
        addr += 16
    return "\n".join(lines)


PV = """
FMUL R24, R24, R3
WARPGROUP.ARRIVE
HGMMA.64x256x16.F32.BF16 R24, R156, gdesc[UR12].tnspB, R24
{inside}
HGMMA.64x256x16.F32.BF16 R24, R160, gdesc[UR12].tnspB, R24, gsb0
{after_last}
WARPGROUP.DEPBAR.LE gsb0, 0x0
FADD R5, R24, R151
"""

SCORE = """
WARPGROUP.ARRIVE
{first}
HGMMA.64x64x16.F32.BF16 R152, gdesc[UR20], RZ, !UPT
HGMMA.64x64x16.F32.BF16 R152, gdesc[UR20], R152, gsb0
WARPGROUP.DEPBAR.LE gsb0, 0x0
"""

PIPELINED = """
WARPGROUP.ARRIVE
HGMMA.64x64x16.F32.BF16 R152, gdesc[UR20], RZ, !UPT, gsb0
WARPGROUP.ARRIVE
HGMMA.64x256x16.F32.BF16 R24, R184, gdesc[UR12].tnspB, R24, gsb0
WARPGROUP.DEPBAR.LE gsb0, 0x1
{between}
WARPGROUP.DEPBAR.LE gsb0, 0x0
"""

# (listing, instruction expected to be reported or None, registers it touches)
CHAIN_CASES = {
    "clean: unrelated work overlaps the chain": (PV.format(inside="FADD R155, R155, R154", after_last="UMOV UR16, UR13"), None, []),
    "rescale of the accumulator after the fence": (SCORE.format(first="FMUL R153, R153, R3"), "FMUL R153, R153, R3", [153]),
    "accumulator read between MMAs": (PV.format(inside="FADD R7, R151, R8", after_last="NOP"), "FADD R7, R151, R8", [151]),
    "A register rewritten by the next P pack": (PV.format(inside="F2FP.BF16.F32.PACK_AB R162, R153, R152", after_last="NOP"),
                                              "F2FP.BF16.F32.PACK_AB R162, R153, R152", [162]),
    "accumulator stored before the wait": (PV.format(inside="NOP", after_last="STS.64 [R13+UR14], R150"), "STS.64 [R13+UR14], R150", [150, 151]),
    "128-bit load into the accumulator's last registers": (PV.format(inside="LDS.128 R148, [R2]", after_last="NOP"),
                                                           "LDS.128 R148, [R2]", [148, 149, 150, 151]),
    "128-bit loads just outside the accumulator and A": (PV.format(inside="LDS.128 R20, [R2]", after_last="LDS.128 R152, [R2]"), None, []),
    "address register pair is not data": (PV.format(inside="LDG.E R0, desc[UR26][R2.64]", after_last="NOP"), None, []),
    "covered chain: access after DEPBAR.LE 1 is fine": (PIPELINED.format(between="FMNMX R0, R152, R153, !PT"), None, []),
    "uncovered chain: DEPBAR.LE 1 leaves the last group": (PIPELINED.format(between="FMUL R24, R24, R3"), "FMUL R24, R24, R3", [24]),
}


@pytest.mark.parametrize("case", sorted(CHAIN_CASES))
def test_chain_checker_reports_register_accesses_before_the_wait(case):
    listing, expected, regs = CHAIN_CASES[case]
    (k,) = kr.parse_sass(_sass(listing)).values()
    found = [(k.instrs[v.index].text, v.regs) for v in kr.check_chains(k)]
    assert found == ([(expected, regs)] if expected else []), case


def test_chain_checker_reports_chains_without_wait_and_branches_inside():
    no_wait = _sass("WARPGROUP.ARRIVE\nHGMMA.64x64x16.F32.BF16 R152, gdesc[UR20], RZ, !UPT, gsb0\nEXIT")
    (k,) = kr.parse_sass(no_wait).values()
    assert [v.reason for v in kr.check_chains(k)] == ["chain never waited for"]
    branchy = _sass("""
        WARPGROUP.ARRIVE
        HGMMA.64x64x16.F32.BF16 R152, gdesc[UR20], RZ, !UPT, gsb0
        @P0 BRA `(.L_x_1)
        .L_x_1:
        NOP
        WARPGROUP.DEPBAR.LE gsb0, 0x0
        """)
    (k,) = kr.parse_sass(branchy).values()
    assert sorted(v.reason for v in kr.check_chains(k)) == ["branch target inside the chain", "control flow inside the chain"]


def test_loops_line_info_and_barriers_from_a_listing():
    text = """//--------------------- .text.fixture --------------------------
.text.fixture:
	//## File "/src/vesk_mla/kernels/mainloop.h", line 10
        /*0000*/                   MOV R1, R2 ;
.L_x_0:
	//## File "/inc/cute/arch/mma_sm90_gmma.hpp", line 53 inlined at "/src/vesk_mla/kernels/mainloop.h", line 67
	//## File "/src/vesk_mla/kernels/mainloop.h", line 67 inlined at "/src/vesk_mla/kernels/mainloop.h", line 300
	//## File "/src/vesk_mla/kernels/mainloop.h", line 300
        /*0010*/                   BAR.SYNC.DEFER_BLOCKING 0x8, 0x100 ;
.L_x_1:
        /*0020*/                   MUFU.EX2 R4, R4 ;
        /*0030*/               @P1 BRA `(.L_x_1) ;
	//## File "/src/vesk_mla/kernels/mainloop.h", line 255
        /*0040*/               @P0 BRA `(.L_x_0) ;
        /*0050*/                   BRA `(.L_x_2) ;
.L_x_2:
        /*0060*/                   EXIT ;
"""
    (k,) = kr.parse_sass(text).values()
    assert k.num_barriers == 9  # ids 0..8 (no nv.info in the listing)
    bar = k.instrs[1]
    assert bar.frames == [("/inc/cute/arch/mma_sm90_gmma.hpp", 53), ("/src/vesk_mla/kernels/mainloop.h", 67),
                          ("/src/vesk_mla/kernels/mainloop.h", 300)]
    assert bar.source() == ("/src/vesk_mla/kernels/mainloop.h", 67)  # innermost line of the kernel source
    assert k.instrs[2].frames == bar.frames  # no new line info: same place
    loops = [(lp.start, lp.end, lp.inner) for lp in kr.find_loops(k)]
    assert loops == [(1, 4, False), (2, 3, True)]  # the forward branch is no loop


# ------------------------------------------------------------------ the report as a command

@pytest.fixture(scope="module")
def full_report(attention):
    run = subprocess.run([REPORT_SCRIPT, "--json", "--check"], capture_output=True, text=True, timeout=400)
    assert run.returncode == 0, run.stderr + run.stdout[-2000:]
    text = subprocess.run([REPORT_SCRIPT], capture_output=True, text=True, timeout=400, check=True).stdout
    return json.loads(run.stdout), text


@pytest.fixture(scope="module")
def report(full_report):
    """The report of the padded instances (the small-row ones: small_report)."""
    rep, text = full_report
    return dict(rep, kernels={n: s for n, s in rep["kernels"].items() if not kr.is_small(n)}), text


def test_report_figures_stay_within_budget(report):
    rep, _ = report
    assert len(rep["kernels"]) == 12
    for name, s in rep["kernels"].items():
        kind = _kind(name)
        assert s["registers"] <= BUDGET_REGISTERS[kind[0]], (s["demangled"], s["registers"])
        assert s["spill_instructions"] == 0 and s["local"] == 0 and s["stack"] == 0, s["demangled"]
        assert s["instructions"] <= BUDGET_KERNEL[kind], (s["demangled"], s["instructions"])
        # ids 0, 7, 8, 9, 10 (the key rows' hand-back) and 11 (the rope's, after S), for either
        # cache, in use (NamedBarrier, kernels/utils.h)
        assert s["barriers"] == 12, s["demangled"]
        assert s["chain_violations"] == []
        for wg in ("wg0", "wg1"):
            n = s["loops"][wg]["instructions"]
            assert n <= BUDGET_LOOP[(*kind, wg)], (s["demangled"], wg, n)


def test_report_model_is_bounded_by_the_hardware_and_says_model(report):
    rep, text = report
    for s in rep["kernels"].values():
        for m in s["model"] + s["model_pessimistic"]:
            # Tensor time of one tile (S and both P V halves) at the stated peak is a floor.
            floor_clk = 2 * 64 * 64 * (576 + 512) / (989e12 / (132 * 1.83e9))
            assert m["clk_per_tile"] >= floor_clk, m
            # Two key buffers: at most two tiles' copies in flight, each taking t_copy.
            assert m["clk_per_tile"] >= m["t_copy"] / 2, m
            assert 0 < m["tflops"] <= 989 and 0 < m["gbps"] <= 3350 + 1e-6, m
            rows_used = m["rows"] / (64 * m["m_blocks"])
            assert m["tflops"] <= 989 * rows_used + 1e-6, m  # padded rows of a 64-row tile do no useful work
        assert [(m["heads"], m["tokens"]) for m in s["model"]] == [(128, 1), (128, 2), (16, 1)]
        assert [(m["heads"], m["tokens"]) for m in s["model_pessimistic"]] == [(128, 1), (128, 2), (16, 1)]
    # Every printed performance figure is labelled as a model, never as a measurement.
    for line in text.splitlines():
        if re.search(r"\b(us|GB/s|TFLOPS|clk)\b", line) and not line.startswith("  - "):
            assert "model" in line, line
    assert "measured" not in text.replace("not measured", "")


def test_benchmark_prints_the_model_of_the_instance_it_times(report, full_report):
    """The GPU benchmark's model column comes from the same instance (dtype, masking) as the
    timed kernel: a lookup that took the other masking would show the other instance's figures
    (the causal loops are longer); without a module or tools there is no model column."""
    from vesk_mla.bench import model_figures

    rep, _ = report
    small = {n: s for n, s in full_report[0]["kernels"].items() if kr.is_small(n)}
    for s in rep["kernels"].values():
        cache, dtype, causal = _kind(s["name"])
        fp8, sparse = cache in ("fp8", "sparse-fp8"), cache.startswith("sparse")
        # Up to 32 folded rows (sparse: heads of a pair) the launcher runs the small-row instance:
        # its model for those cases.
        want = {(m["heads"], m["tokens"]): (m["gbps"], m["tflops"]) for m in s["model"]
                if (m["heads"] if sparse else m["rows"]) > 32}
        for t in small.values():
            if _kind(t["name"]) == (cache, dtype, causal):
                want.update({(m["heads"], m["tokens"]): (m["gbps"], m["tflops"]) for m in t["model"]})
        assert (16, 1) in want and (8, 1) in want
        assert model_figures(dtype, causal == "1", fp8=fp8, sparse=sparse) == want, s["demangled"]
    assert model_figures("bf16", False, os.path.join(ROOT, "no-such-module.so")) == {}


# ------------------------------------------------------------------ the check on the real listing, mis-fenced

def _fence_moved_up(k, chain):
    """The kernel with the chain's WARPGROUP.ARRIVE moved above the nearest earlier instruction of
    its block that touches the chain's registers (the order a missing fence lets the compiler
    produce), and that instruction; None when the block has none."""
    regs = set()
    for i in chain.mmas:
        h = kr.hgmma(k.instrs[i])
        regs |= set(h.acc) | set(h.a) | set(h.c)
    targets = set(k.labels.values())
    j = chain.arrive - 1
    while j >= 0 and j + 1 not in targets and k.instrs[j].op not in ("BRA", "EXIT"):
        if kr.registers(k.instrs[j]) & regs:
            moved = kr.Kernel(k.name, k.demangled, list(k.instrs), dict(k.labels))
            moved.instrs[j:chain.arrive + 1] = [k.instrs[chain.arrive]] + k.instrs[j:chain.arrive]
            return moved, k.instrs[j]
        j -= 1
    return None


def test_check_fails_on_the_built_listing_with_a_fence_above_the_accumulator_rescale(attention):
    for name, k in attention.items():
        loops = kr.find_loops(k)
        mutated = 0
        for lp in loops:
            if not lp.inner:
                continue
            for ch in kr.find_chains(k, lp.start, lp.end):
                got = _fence_moved_up(k, ch)
                if got is None:
                    continue
                moved, over = got
                bad = kr.check_chains(moved)
                assert [moved.instrs[v.index] for v in bad] == [over], (k.demangled, over.text, [str(v) for v in bad])
                mutated += 1
        # Warpgroup 1's P V chain follows the writes of its P operand in the same block. Warpgroup
        # 0's follows the join of the skippable rescale block (its P pack precedes the P-ready
        # barrier), where the walk stops, so one chain per kernel is mutated.
        assert mutated >= 1, k.demangled


# ------------------------------------------------------------------ nvcc builds of mis-ordered kernels

def _nvcc():
    for p in (shutil.which("nvcc"), "/usr/local/cuda/bin/nvcc"):
        if p and os.path.exists(p):
            return p
    return None


def _build_variant(tmp, edits, header="mainloop.h"):
    """The bf16 unit compiled to a cubin, with the flags of the GPU module, from a copy of the
    kernel sources with `edits` ((old, new) text replacements, each found once) applied to
    kernels/`header`."""
    cutlass_library = pytest.importorskip("cutlass_library")

    src = os.path.join(tmp, "vesk_mla")
    shutil.copytree(os.path.join(ROOT, "vesk_mla"), src)
    path = os.path.join(src, "kernels", header)
    with open(path) as f:
        text = f.read()
    for old, new in edits:
        assert text.count(old) == 1, old
        text = text.replace(old, new)
    with open(path, "w") as f:
        f.write(text)
    cutlass = os.path.join(os.path.dirname(cutlass_library.__file__), "source", "include")
    cubin = os.path.join(tmp, "variant.cubin")
    run = subprocess.run([_nvcc(), "-cubin", "-o", cubin, "-O3", "-DNDEBUG", "-gencode=arch=compute_90a,code=sm_90a",
                          "--expt-relaxed-constexpr", "-Xptxas=-v", "-lineinfo", "-std=c++20", f"-I{tmp}",
                          f"-I{os.path.join(ROOT, 'sim', 'include')}", f"-I{src}", f"-I{cutlass}",
                          os.path.join(src, "instantiations", "attention_bf16_sm90.cu")],
                         capture_output=True, text=True, timeout=280)
    assert run.returncode == 0, run.stderr[-3000:]
    return cubin, run.stdout + run.stderr


def test_a_build_that_reads_scores_before_their_wait_fails_the_sass_checks(attention, tmp_path):
    """The score chain's wait removed (kernels/utils.h, the waited chain of both kernels' scores):
    ptxas keeps the binary correct by serialising every MMA of the kernel (info C7514), which the
    loop checks and the budgets catch."""
    if _nvcc() is None:
        pytest.skip("needs nvcc")
    cubin, log = _build_variant(str(tmp_path), [(
        "  in_flight();\n  dev::warpgroup_wait<0>();\n  warpgroup_fence_operand(acc);",
        "  in_flight();\n  warpgroup_fence_operand(acc);")], header="utils.h")
    variant = kr.attention_kernels(kr.load(cubin))
    assert len(variant) == 2  # bf16, causal and not
    for name, k in variant.items():
        faults = _loop_faults(name, k)
        assert any("serialised" in f for f in faults), (k.demangled, faults)
        n = kr.main_loops(k)["wg0"].instructions
        assert n > BUDGET_LOOP[(*_kind(name), "wg0")], n
    assert "serialized" in log


# ------------------------------------------------------------------ the small-row instances

@pytest.fixture(scope="module")
def small_attention():
    module = kr.find_gpu_module(os.path.join(ROOT, "python", "vesk_mla"))
    if module is None or not _tools():
        pytest.skip("needs the GPU module, cuobjdump and nvdisasm")
    found = {n: k for n, k in kr.attention_kernels(kr.load(module)).items() if kr.is_small(n)}
    kinds = sorted((*_kind(n), kr.tile_rows(n)) for n in found)
    assert kinds == sorted([(cache, dtype, causal, rows) for cache in ("element", "fp8") for dtype in ("bf16", "fp16")
                            for causal in "01" for rows in (16, 32)]
                           + [(cache, dtype, "0", rows) for cache in ("sparse", "sparse-fp8")
                              for dtype in ("bf16", "fp16") for rows in (16, 32)]), sorted(found)
    return found


def _small_loop_faults(name, k):
    """Departures of a small-row instance from its key-tile loops: m64nNk16 SS MMAs only (36 of
    S^T and 16 of O^T in warpgroup 0, 16 of O^T in warpgroup 1), one chain each, N / 2
    accumulator registers per MMA, the producer's cp.async per tile, every chain waited for."""
    faults = []
    loops = kr.main_loops(k)
    if set(loops) != {"wg0", "wg1"}:
        return [f"key-tile loops found: {sorted(loops)}"]
    n = kr.tile_rows(name)
    shape = f"64x{n}x16 SS {_types(name)}"
    want = {"wg0": {shape: 52}, "wg1": {shape: 16}}
    chains = {"wg0": [36, 16], "wg1": [16]}
    for wg, stats in loops.items():
        if stats.hgmma != want[wg]:
            faults.append(f"{wg} MMAs per key tile {stats.hgmma}, expected {want[wg]}")
        if stats.chain_sizes != chains[wg]:
            faults.append(f"{wg} chains {stats.chain_sizes}, expected {chains[wg]} (serialised MMAs?)")
    if (loops["wg1"].ldgsts, loops["wg0"].ldgsts) != (24 if kr.is_fp8(name) else 36, 0):
        faults.append(f"cp.async per key tile: wg0 {loops['wg0'].ldgsts}, wg1 {loops['wg1'].ldgsts}")
    for ins in k.instrs:
        if ins.op == "HGMMA":
            h = kr.hgmma(ins)
            if (h.m, h.n, h.kind, len(h.acc), h.transpose_b) != (64, n, "SS", n // 2, False):
                faults.append(f"MMA {ins.text}")
    faults += [f"chain at /*{k.instrs[c.arrive].addr:04x}*/ never waited for" for c in kr.find_chains(k) if c.depbar is None]
    return faults


def test_small_row_instances_issue_only_unpadded_mmas_without_spills(small_attention):
    for name, k in small_attention.items():
        assert _small_loop_faults(name, k) == [], k.demangled
        local = [i.text for i in k.instrs if i.op in ("LDL", "STL", "LD", "ST")]
        assert local == [], (k.demangled, local[:5])
        assert k.resources["LOCAL"] == 0 and k.resources["STACK"] == 0, (k.demangled, k.resources)
        assert kr.check_chains(k) == [], (k.demangled, [str(v) for v in kr.check_chains(k)])
        assert k.num_barriers == 10, k.demangled  # ids 0, 7, 8, 9 (kernels/mainloop_small.h)








def test_small_row_path_holds_its_ratio_on_both_gpus(full_report):
    """16 heads x 1 token, non-causal, dense and sparse (gathered keys; the steady tile of a
    top-2048 token), both caches and query types: on the pessimistic H100 the small-row path
    gives no fewer tokens per second than the padded path, on the pessimistic H20 its budget's
    ratio (model); at the high end of the per-N range (N < 64 at the large shapes' 90%) the H20
    ratio is higher. The FP8 cache's small-row producer copies each tile in four pieces and
    dequantises each as it lands, as the padded kernel's does."""
    rep, text = full_report
    got = {(r["sparse"], r["cache"], r["dtype"]): r for r in rep["small_rows_comparison"]}
    assert sorted(got) == sorted((sp, c, d) for sp in (False, True) for c in ("16-bit", "fp8") for d in ("bf16", "fp16"))
    for key, r in got.items():
        assert r["small_rows"] == 16
        assert r["H20 pessimistic"]["tokens_per_s_ratio"] >= BUDGET_H20_SMALL_ROW_RATIO[r["cache"]] / GROWTH, r
        assert r["H100 SXM pessimistic"]["tokens_per_s_ratio"] >= 1.0, r
        assert r["H20 pessimistic, N < 64 at 90%"]["tokens_per_s_ratio"] > r["H20 pessimistic"]["tokens_per_s_ratio"], r
    assert "Small-row path beside the padded one" in text
    for s in rep["kernels"].values():
        if kr.is_small(s["name"]):
            assert s["registers"] <= BUDGET_SMALL_REGISTERS[kr.tile_rows(s["name"])], (s["demangled"], s["registers"])
            assert s["spill_instructions"] == 0 and s["local"] == 0, s["demangled"]
            assert [m["hardware"] for m in s["model_h20"]] == ["H20"] * len(s["model"])
            assert [m["hardware"] for m in s["model_h20_pessimistic"]] == ["H20 pessimistic"] * len(s["model"])
            for m in s["model"] + s["model_h20"] + s["model_pessimistic"] + s["model_h20_pessimistic"]:
                assert m["rows"] <= kr.tile_rows(s["name"]) and m["m_blocks"] == 1, m
