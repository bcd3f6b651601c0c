"""Every Python block of the package README and of the guide that needs no GUI toolkit, run as
written in this Windows CPython against the packaged programs; the user presses V once a block
says it is watching and lets go once it says it is talking."""

from __future__ import annotations

import os
import subprocess
import sys
import threading
from pathlib import Path
from typing import List

import pytest

DOCS = os.environ.get("DNH_DOCS", "")
pytestmark = pytest.mark.skipif(sys.platform != "win32" or not DOCS, reason="DNH_DOCS names the blocks, on Windows")
BLOCKS = sorted(p.name for p in Path(DOCS).glob("*.py")) if DOCS else []
V = 0x56

if sys.platform == "win32":
    from conftest import ENDED, START, key


@pytest.mark.parametrize("block", BLOCKS)
def test_block_runs_as_written(block: str) -> None:
    run = subprocess.Popen(
        [sys.executable, str(Path(DOCS) / block)],
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
    )
    assert run.stdout is not None
    lines: List[str] = []
    held = False
    # A block that waits for a press the user never makes is ended, after the bound of its start.
    timer = threading.Timer(START + ENDED, run.kill)
    timer.start()
    try:
        for line in run.stdout:
            lines.append(line.rstrip("\n"))
            if line.startswith("watching V"):
                key(V, True)
                held = True
            elif line.startswith("talking") and held:
                key(V, False)
                held = False
        status = run.wait()
    finally:
        timer.cancel()
        if held:
            key(V, False)
    out = "\n".join(lines)
    assert status == 0 and "Traceback" not in out, out
    if "watching V" in out:
        assert lines[lines.index("watching V") + 1 :][:2] == ["talking", "quiet"], out
    else:
        assert lines and lines[0].startswith("in front: "), out
