"""The three wheels that `make dist` writes, and the rule that finds the programs inside the
installed package: unpacked, and inside a zip."""

from __future__ import annotations

import os
import subprocess
import sys
import zipfile
from pathlib import Path
from typing import Dict

import pytest

DIST = Path(os.environ.get("DNH_DIST", ""))
pytestmark = pytest.mark.skipif(sys.platform == "win32" or not os.environ.get("DNH_DIST"), reason="DNH_DIST names dist/")
VERSION = (Path(__file__).parents[3] / "VERSION").read_text().strip()
SOURCES = Path(__file__).parents[1] / "src" / "desktop_native_helpers"
PROGRAMS = ["tarvel_foreground.exe", "zol_ptt_hook.exe"]
WHEELS = {"win_amd64": DIST, "win_arm64": DIST / "arm64", "any": None}


def wheel(tag: str) -> Path:
    return DIST / f"desktop_native_helpers-{VERSION}-py3-none-{tag}.whl"


@pytest.mark.parametrize("tag", list(WHEELS))
def test_wheel_contents_and_tags(tag: str) -> None:
    with zipfile.ZipFile(wheel(tag)) as z:
        names = set(z.namelist())
        info = f"desktop_native_helpers-{VERSION}.dist-info"
        sources = {
            "desktop_native_helpers/" + p.relative_to(SOURCES).as_posix()
            for p in SOURCES.rglob("*")
            if p.is_file() and "__pycache__" not in p.parts
        }
        programs = {f"desktop_native_helpers/bin/{p}" for p in PROGRAMS} if WHEELS[tag] else set()
        meta = {f"{info}/{n}" for n in ("METADATA", "WHEEL", "RECORD", "LICENSE", "entry_points.txt")}
        assert names == sources | programs | meta
        assert "desktop_native_helpers/py.typed" in names
        for p in PROGRAMS if WHEELS[tag] else []:
            folder = WHEELS[tag]
            assert folder is not None
            assert z.read(f"desktop_native_helpers/bin/{p}") == (folder / p).read_bytes()
        wheel_file = z.read(f"{info}/WHEEL").decode()
        assert f"Tag: py3-none-{tag}\n" in wheel_file and "Root-Is-Purelib: true" in wheel_file
        metadata = z.read(f"{info}/METADATA").decode()
        headers: Dict[str, str] = dict(
            line.split(": ", 1) for line in metadata.split("\n\n", 1)[0].splitlines() if ": " in line
        )
        assert headers["Name"] == "desktop-native-helpers" and headers["Version"] == VERSION
        assert headers["Requires-Python"] == ">=3.9" and headers["License"] == "MIT"
        assert "Requires-Dist" not in metadata
        assert z.read(f"{info}/LICENSE") == (Path(__file__).parents[3] / "LICENSE").read_bytes()
        entry_points = z.read(f"{info}/entry_points.txt").decode()
        assert "[pyinstaller40]\nhook-dirs = desktop_native_helpers.__pyinstaller:get_hook_dirs\n" in entry_points
        # Every entry has one time stamp and mode, whatever the checkout's.
        assert {i.date_time for i in z.infolist()} == {(1980, 1, 1, 0, 0, 0)}


FIND = """
import os, sys
from desktop_native_helpers import HelperStartError, program_path
try:
    with program_path("zol_ptt_hook") as path:
        print(path)
        print(open(path, "rb").read() == open(sys.argv[1], "rb").read())
    print(os.path.exists(path))
except HelperStartError as e:
    print("error", e)
"""


@pytest.mark.parametrize(
    "tag,how,expect",
    [
        ("win_amd64", "unpacked", ["inside", "True", "True"]),
        ("win_amd64", "zip", ["extracted", "True", "False"]),
        ("any", "unpacked", ["error"]),
    ],
)
def test_programs_are_found_inside_the_package(tmp_path: Path, tag: str, how: str, expect: list) -> None:
    where = wheel(tag)
    if how == "unpacked":
        with zipfile.ZipFile(where) as z:
            z.extractall(tmp_path)
        where = tmp_path
    out = subprocess.run(
        [sys.executable, "-c", FIND, str(DIST / "zol_ptt_hook.exe")],
        env={**os.environ, "PYTHONPATH": str(where)},
        capture_output=True,
        text=True,
        check=True,
    ).stdout.splitlines()
    if expect == ["error"]:
        assert out[0].startswith("error") and "py3-none-any wheel has no programs" in out[0]
        return
    inside = Path(out[0]).is_relative_to(tmp_path) if how == "unpacked" else not out[0].startswith(str(where))
    assert inside and out[1:] == expect[1:]
