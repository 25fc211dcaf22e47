"""The report as text: the summary first, and with --detail every instance in full."""

from __future__ import annotations

from typing import List

from .machines import (
    COMPARISON_HEADS, COMPARISON_TOPK, H20_PESSIMISTIC_WIDE_RATE, MACHINES, TILE_N, is_sparse, short_name)
from .pricing import ROLES


def _fmt_loop(s: dict, top: int) -> List[str]:
    hg = ", ".join(f"{n} x {k}" for k, n in sorted(s["hgmma"].items()))
    bars = ", ".join(f"{k} x{n}" for k, n in sorted(s["barriers"].items())) or "none"
    lines = [
        f"    {s['role']}",
        f"      loop /*{s['start_addr']:04x}*/../*{s['end_addr']:04x}*/ (branch at {s['branch_source']}): "
        f"{s['instructions']} instructions per key tile, {s['in_chains']} of them inside {s['chains']} MMA chains "
        f"of {'+'.join(map(str, s['chain_sizes']))} MMAs",
        f"      HGMMA: {hg or 'none'}",
        f"      LDGSTS (cp.async 16 B): {s['ldgsts']}" + (f"   TMA loads and bulk copies: {s['tma']}" if s.get("tma") else "") +
        f"   MUFU: {s['mufu']}   barriers: {bars}",
    ]
    for cat in ("HGMMA", "LDGSTS", "MUFU", "BAR"):
        per = s["lines_of"].get(cat)
        if per:
            where = ", ".join(f"{k} x{n}" for k, n in sorted(per.items(), key=lambda kv: (-kv[1], kv[0])))
            lines.append(f"      {cat} at {where}")
    lines.append("      by source line (instructions):")
    for key, n in s["by_line"][:top]:
        lines.append(f"        {n:5d}  {key:28s} {s['source_text'].get(key, '')[:70]}")
    if len(s["by_line"]) > top:
        rest = sum(n for _, n in s["by_line"][top:])
        lines.append(f"        {rest:5d}  ({len(s['by_line']) - top} more lines)")
    return lines


def _binding(m: dict) -> str:
    """What binds a modelled tile: the bound, and for the replay the resource of the critical path
    that took most of it."""
    if m["bound"] != "replay" or not m["critical_path_share"]:
        return m["bound"]
    who = max(m["critical_path_share"].items(), key=lambda kv: kv[1])[0]
    return who.replace("warpgroup ", "wg").replace("cp.async (memory)", "copies").replace("tensor pipe", "pipe")


def format_summary(rep: dict) -> List[str]:
    """One line per instance (per-tile time of each case on today's H100 and the pessimistic one,
    what binds on the pessimistic one), the calls, the targets and the small-row comparison."""
    lines = ["", "Summary (model, not measured): us per steady key tile, today's H100 SXM / pessimistic H100 SXM "
             "[what binds on the pessimistic one: a bound, or the critical path's main resource]"]
    lines.append(f"  {'instance':30s} {'regs':>4s} {'loop wg0/wg1':>13s}  cases")
    for name, s in rep["kernels"].items():
        if "model" not in s:
            continue
        loops = s["loops"]
        cases = "  ".join(f"{a['heads']}x{a['tokens']} {a['us_per_tile']:.3f}/{b['us_per_tile']:.3f} [{_binding(b)}]"
                          for a, b in zip(s["model"], s["model_pessimistic"]))
        lines.append(f"  {short_name(name):30s} {s['registers']:4d} {loops['wg0']['instructions']:6d}/{loops['wg1']['instructions']:<6d}"
                     f"  {cases} (model)")
    calls = [(n, s) for n, s in rep["kernels"].items() if s.get("calls") and s.get("calls_pessimistic")]
    if calls:
        lines.append("")
        lines.append("Calls at 128 heads (model, combine included), us today / pessimistic:")
        for name, s in calls:
            text = "  ".join(f"{a['batch']} x {a['seqlen_k']} keys {a['total_us']:.1f}/{b['total_us']:.1f}"
                             for a, b in zip(s["calls"], s["calls_pessimistic"]))
            lines.append(f"  {short_name(name):30s} {text} (model)")
    if rep.get("targets"):
        lines.append("")
        lines.append("Targets, held on the pessimistic machine (model; worst over query types, and caches where both count):")
        for t in rep["targets"]:
            fmt = lambda v: "n/a" if v is None else f"{v:.3f}" if t["unit"] == "x" or t["unit"] == "TB/s" else f"{v:.1f}"  # noqa: E731
            verdict = {True: "holds", False: "does not hold", None: "n/a"}[t["holds_pessimistic"]]
            lines.append(f"  {t['target']}: today {fmt(t['today'])}, pessimistic {fmt(t['pessimistic'])} {t['unit']} "
                         f"(target {t['op']} {t['goal']:g}): {verdict} (model)")
    return lines


def format_report(rep: dict, top: int = 12, detail: bool = False) -> str:
    """The summary table first; with `detail` each instance's resources, loops and model figures
    on every machine with the critical path of its first case."""
    lines = [f"SASS report of {rep['module']} ({rep['total_kernels']} kernels, "
             f"{len(rep['kernels'])} attention instances)"]
    lines.extend(format_summary(rep))
    for name, s in (rep["kernels"].items() if detail else ()):
        lines.append("")
        lines.append(s["demangled"] or name)
        if is_sparse(name):
            lines.append("  sparse attention: every key tile is 64 rows gathered from their own slots; a call's "
                         "'sequences' below are (sequence, token) pairs and their keys the pair's top-k slots")
        lines.append(f"  registers {s['registers']}, spill instructions (LDL/STL) {s['spill_instructions']}, "
                     f"local {s['local']} B, stack {s['stack']} B, static shared {s['static_shared']} B, "
                     f"barriers {s['barriers']}, {s['instructions']} instructions, {s['hgmma']} HGMMA "
                     f"(dynamic shared memory is set at launch, not in the cubin)")
        for key in ROLES:
            if key in s["loops"]:
                lines.extend(_fmt_loop(s["loops"][key], top))
        if s["register_budgets"]:
            lines.append("  register budgets per thread (setmaxnreg, else the launch's; from the SASS): " + ", ".join(
                f"{w} {b['budget']} from {b['from']}, its code names registers up to R{b['registers'] - 1}: "
                f"{'fits' if b['fits'] else 'DOES NOT FIT'}" for w, b in s["register_budgets"].items()))
        if s["mbarrier_inits"]:
            lines.append("  mbarriers (address: arrival count of the init, from the SASS; the replay takes each warpgroup's "
                         "arrivals per phase from its loop): " + ", ".join(f"{a}: {c}" for a, c in s["mbarrier_inits"].items()))
        if s["chain_violations"]:
            lines.append(f"  MMA chain violations ({len(s['chain_violations'])}):")
            lines.extend(f"    {v}" for v in s["chain_violations"])
        else:
            lines.append("  MMA chains: no instruction touches a chain's accumulator or A registers before its wait")
        for m in [m for key in [k for k, _ in MACHINES] + ["model_pessimistic_full_conversion", "model_h20_pessimistic_wide_rate"]
                  for m in s.get(key, [])]:
            c = m["clk"]
            settled = f" (settled rows, rescale skipped: {m['replay_clk_settled']:.0f})" if "replay_clk_settled" in m else ""
            lines.append(
                f"  model {m['hardware']} {m['heads']} heads x {m['tokens']} token{'s' if m['tokens'] > 1 else ''} "
                f"({m['rows']} rows, {m['m_blocks']} m-block{'s' if m['m_blocks'] > 1 else ''}): "
                f"{m['us_per_tile']:.3f} us per key tile (model, {m['bound']}-bound, {m['clk_per_tile']:.0f} clk), "
                f"{m['gbps']:.0f} GB/s (model), {m['tflops']:.1f} TFLOPS (model)")
            share = ", ".join(f"{k} {v:.0f}" for k, v in m["critical_path_share"].items())
            lines.append(
                f"    model clk per tile: replay {c['replay']:.0f}{settled}, HBM {c['hbm']:.0f}, L2 {c['l2']:.0f}, smem {c['smem']:.0f}; "
                f"tensor pipe {m['tensor_clk']:.0f} busy {100 * m['tensor_busy']:.0f}%; own path wg0 "
                f"{m['own_path']['wg0']:.0f}, wg1 {m['own_path']['wg1']:.0f}"
                + (f", producer {m['own_path']['producer']:.0f}" if "producer" in m["own_path"] else "")
                + f"; critical path by resource: {share} (model)")
            if "critical_path" in m:
                lines.append("    model critical path of a steady tile (replay), in time order:")
                for st in m["critical_path"]:
                    if st["clk"] < 1:
                        continue
                    why = ", ".join(f"{k} {v}" for k, v in sorted(st["causes"].items(), key=lambda kv: -kv[1]) if v)
                    where = ", ".join(f"{l} {v}" for l, v in st["lines"][:3])
                    lines.append(f"      {st['clk']:6.0f} clk (model)  {st['who']}: {st['from']} .. {st['to']} "
                                 f"[{why}] at {where}")
                for w in m["stretches"]:
                    lines.append(f"    model stretches of {w} in a steady tile (clk from the tile's start, duration):")
                    for st in m["stretches"][w]:
                        where = ", ".join(f"{l} {v}" for l, v in st["lines"])
                        lines.append(f"      @{st['start']:6.0f} {st['clk']:6.0f} clk (model) {st['instructions']:4d} instr "
                                     f"up to {st['to']}: {where}")
                gaps = "; ".join(f"{g['clk']:.0f} clk after {g['after']} before {g['before']}" for g in m["pipe_gaps"])
                lines.append(f"    model tensor pipe idle in a steady tile (clk): {gaps or 'none'}")
                f = m["findings"]
                e, p, a = f["exp2_fmul_waits_on_mufu"], f["fsetp"], f["wg1_after_second_pv"]
                preds = ", ".join(f"{k} x{v}" for k, v in sorted(p["predicates_written"].items(), key=lambda kv: -kv[1]))
                lines.append(f"    findings (warpgroup 0): {e['pairs']} of {e['mufu']} MUFU followed by a predicated FMUL "
                             f"that waits on its result ({e['replay_clk_mufu_to_fmul']:.0f} clk MUFU to FMUL in all, "
                             f"median {e['median_clk_between_ex2']} clk from one EX2 to the next, model); "
                             f"{p['range_checks']} exp2 range checks (FSETP against -126) writing {preds or 'none'}, "
                             f"{p['stall_13_or_more']} with a stall of 13 or more; longest FMNMX chain "
                             f"{f['fmnmx_longest_chain']}; tensor pipe idle between the P V halves "
                             f"{f['pv_halves_bubble_clk']} clk (model)")
                lines.append(f"    findings (warpgroup 1) after its last P V issue: {a['instructions']} instr "
                             f"({a['lds']} LDS, {a['sts']} STS: {a['smem_clk']:.0f} clk of shared memory), "
                             f"{a['replay_clk']:.0f} clk to the tile's end in the replay (model)"
                             + (f", {a['instructions_per_latent_value']} instr per latent value"
                                + (f" (the {a['dequant_instructions']} dequantisation instructions of the "
                                   "loop, wherever they run)" if a.get("dequant_instructions") else "")
                                if a["instructions_per_latent_value"] else ""))
        for cm in s.get("calls", []) + s.get("calls_pessimistic", []):
            lines.append(
                f"  model {cm['hardware']} call {cm['batch']} x {cm['seqlen_k']} keys x {cm['heads']} heads: {cm['total_us']:.1f} us "
                f"(model) = launch {cm['launch_us']:.1f} + attention {cm['attention_us']:.1f} (tail {cm['tail_us']:.1f}, "
                f"{cm['parts']} parts, up to {cm['sequence_starts_per_part']['max']} sequence starts per part, "
                f"{cm['sequence_start_us']:.2f} us each) + combine {cm['combine_us']:.1f} "
                f"({cm['split_sequences']} split sequences, {cm['combine_blocks']} blocks in {cm['combine_waves']} "
                f"waves); {cm['tbps']:.2f} TB/s of cache (model); "
                f"HBM floor {cm['hbm_floor_us']:.1f} us (model)")
    if rep.get("small_rows_comparison"):
        lines.append("")
        lines.append(f"Small-row path beside the padded one, {COMPARISON_HEADS} heads x 1 token, non-causal (model; "
                     f"sparse: top-{COMPARISON_TOPK} gathered keys per token, {COMPARISON_TOPK // TILE_N} tiles each):")
        for r in rep["small_rows_comparison"]:
            for hw in [hw for _, hw in MACHINES] + [H20_PESSIMISTIC_WIDE_RATE]:
                if hw.name not in r:
                    continue
                x, label = r[hw.name], hw.name
                keys = "sparse" if r["sparse"] else "dense "
                lines.append(f"  {label:30s} {keys} {r['dtype']} {r['cache']:6s} cache: padded {x['padded_us_per_tile']:.3f} us per key "
                             f"tile ({x['padded_bound']}-bound), small N={r['small_rows']} {x['small_us_per_tile']:.3f} us "
                             f"({x['small_bound']}-bound): {x['tokens_per_s_ratio']:.2f}x the tokens per second (model)")
    lines.append("")
    from vesk_mla.cp_model import cp_model_lines

    lines.extend(cp_model_lines())
    lines.append("")
    lines.append("Model assumptions (every figure marked 'model' is computed from these, not measured on a GPU):")
    lines.extend(f"  - {a}" for a in rep["model_assumptions"])
    return "\n".join(lines)
