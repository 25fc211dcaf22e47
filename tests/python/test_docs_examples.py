"""Every Python block of the README and of docs/ runs as written, on the simulated device where no
Hopper GPU is present.

The blocks of one page run in order in one fresh process, each in a namespace of its own (a reader
copies one block, not the page), with the package on the path and a scratch directory as the
working directory. A block whose first line says ``torchrun ... --nproc-per-node N`` runs under
torchrun with N processes. A block right after an HTML comment ``<!-- not run: reason -->`` is
shown only (it needs a Hopper GPU, say); the reason is required. Blocks of other languages (the
README's set-up commands: the main job and the test command itself) are not run here.
"""

from __future__ import annotations

import json
import os
import re
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
NOT_RUN = re.compile(r"^<!--\s*not run:\s*(\S.*?)\s*-->$")
TORCHRUN = re.compile(r"torchrun\b.*--nproc-per-node[ =](\d+)")
TIMEOUT_S = 300

# Runs the blocks given as JSON on standard input, each compiled under "page:line" so that a
# traceback names the line of the page.
RUNNER = r"""
import json, sys, traceback
for block in json.load(sys.stdin):
    try:
        exec(compile(block["code"], block["where"], "exec"), {"__name__": "__main__"})
    except BaseException:
        traceback.print_exc()
        sys.exit(f"block at {block['where']} failed")
"""


@dataclass
class Block:
    page: str
    line: int  # of the first code line
    code: str
    not_run: str | None  # the reason, for a block that is shown only

    @property
    def where(self) -> str:
        return f"{self.page}:{self.line}"

    def torchrun_processes(self) -> int | None:
        first = self.code.lstrip().splitlines()[0] if self.code.strip() else ""
        match = TORCHRUN.search(first)
        return int(match.group(1)) if match else None


def python_blocks(path: Path) -> list[Block]:
    """The ```python blocks of a Markdown page with the line of their first code line."""
    name = path.relative_to(ROOT).as_posix() if path.is_relative_to(ROOT) else path.name
    blocks, code, start, reason, previous = [], None, 0, None, ""
    for number, line in enumerate(path.read_text().splitlines(), 1):
        if code is None:
            if line.strip() == "```python":
                match = NOT_RUN.match(previous.strip())
                reason = match.group(1) if match else None
                code, start = [], number + 1
            elif line.strip():
                previous = line
        elif line.strip() == "```":
            blocks.append(Block(name, start, "\n".join(code) + "\n", reason))
            code, previous = None, ""
        else:
            code.append(line)
    assert code is None, f"{path}: a ```python block is not closed"
    return blocks


def _environment() -> dict:
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (str(ROOT / "python"), env.get("PYTHONPATH")) if p)
    return env


def _check(result: subprocess.CompletedProcess, what: str) -> None:
    assert result.returncode == 0, f"{what} failed:\n{result.stdout[-3000:]}\n{result.stderr[-6000:]}"


def run_blocks(blocks: list[Block], workdir: Path) -> None:
    in_process = [b for b in blocks if b.not_run is None and b.torchrun_processes() is None]
    if in_process:
        payload = json.dumps([{"where": b.where, "code": b.code} for b in in_process])
        result = subprocess.run([sys.executable, "-c", RUNNER], input=payload, capture_output=True, text=True,
                                cwd=workdir, env=_environment(), timeout=TIMEOUT_S)
        _check(result, f"the blocks of {blocks[0].page}")
    for block in blocks:
        processes = block.torchrun_processes()
        if block.not_run is not None or processes is None:
            continue
        script = workdir / f"block_{block.line}.py"
        script.write_text(block.code)
        result = subprocess.run([sys.executable, "-m", "torch.distributed.run", "--standalone",
                                 f"--nproc-per-node={processes}", str(script)],
                                capture_output=True, text=True, cwd=workdir, env=_environment(), timeout=TIMEOUT_S)
        _check(result, f"the torchrun block at {block.where}")


PAGES_WITH_CODE = [p for p in PAGES if python_blocks(p)]


@pytest.mark.parametrize("page", PAGES_WITH_CODE, ids=[p.relative_to(ROOT).as_posix() for p in PAGES_WITH_CODE])
def test_page_code_blocks_run_as_written(page, tmp_path):
    run_blocks(python_blocks(page), tmp_path)


def test_readme_has_runnable_examples():
    """The README's examples are the newcomer's path: they must be found and run, not shown only."""
    blocks = python_blocks(ROOT / "README.md")
    assert blocks and all(b.not_run is None for b in blocks)


def test_block_parser_reads_markers_and_lines(tmp_path):
    """The parser's marks decide what runs: a not-run reason, a torchrun block and line numbers."""
    page = tmp_path / "page.md"
    page.write_text("text\n\n<!-- not run: needs a Hopper GPU -->\n```python\ngpu()\n```\n\n"
                    "```python\n# Run as: torchrun --standalone --nproc-per-node 2 cp.py\nstep()\n```\n"
                    "```bash\nnot_python\n```\n")
    shown, distributed = python_blocks(page)
    assert (shown.line, shown.not_run, shown.code) == (5, "needs a Hopper GPU", "gpu()\n")
    assert (distributed.line, distributed.not_run, distributed.torchrun_processes()) == (9, None, 2)


def test_failing_block_names_its_page_line(tmp_path):
    """A block that raises fails the page's run with the page and line of the block."""
    page = tmp_path / "page.md"
    page.write_text("```python\nx = 1\n```\n\n```python\nseqlens_k + 1\n```\n")
    with pytest.raises(AssertionError, match=r"page.md:6"):
        run_blocks(python_blocks(page), tmp_path)
