"""The PyInstaller hook, on Linux: PyInstaller's own discovery finds it through the package's
pyinstaller40 entry point, and `pyinstaller app.py` bundles both programs where the package
looks for them. (A Windows build of PyInstaller is not run here.)"""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

pytestmark = pytest.mark.skipif(not os.environ.get("DNH_PYINSTALLER"), reason="DNH_PYINSTALLER: PyInstaller is installed")
PROGRAMS = ["tarvel_foreground.exe", "zol_ptt_hook.exe"]


def test_hook_discovery_finds_the_package_hook() -> None:
    from PyInstaller.building.build_main import discover_hook_directories

    import desktop_native_helpers

    ours = str(Path(desktop_native_helpers.__file__).parent / "__pyinstaller")
    assert ours in [directory for directory, _ in discover_hook_directories()]


def test_pyinstaller_app_bundles_both_programs(tmp_path: Path) -> None:
    import desktop_native_helpers

    (tmp_path / "app.py").write_text("import desktop_native_helpers\nprint(desktop_native_helpers.packaged_program('zol_ptt_hook'))\n")
    subprocess.run(
        [sys.executable, "-m", "PyInstaller", "--noconfirm", "--log-level", "WARN", "--distpath", "out",
         "--workpath", "work", "--specpath", ".", "app.py"],
        cwd=tmp_path,
        check=True,
        capture_output=True,
    )
    bundled = tmp_path / "out" / "app" / "_internal" / "desktop_native_helpers" / "bin"
    installed = Path(desktop_native_helpers.__file__).parent / "bin"
    assert sorted(p.name for p in bundled.iterdir()) == PROGRAMS
    for name in PROGRAMS:
        assert (bundled / name).read_bytes() == (installed / name).read_bytes()
    # The frozen app finds them where the package looks.
    out = subprocess.run([str(tmp_path / "out" / "app" / "app")], capture_output=True, text=True, check=True).stdout
    assert Path(out.strip()) == bundled / "zol_ptt_hook.exe"
