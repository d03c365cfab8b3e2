"""`cmake --install` puts the module into <prefix>/lib/pythonX.Y/site-packages, where it
imports and runs from a moved prefix without the build tree."""
import os
import shutil
import subprocess
import sys

import pytest

BUILD = os.environ.get("KCALIB_BUILD_DIR")
SITE = os.environ.get("KCALIB_PYTHON_INSTALL_DIR")

PROGRAM = """
import numpy as np, kcalib, sys
board = np.kron(np.indices((9, 12)).sum(axis=0) % 2, np.ones((30, 30))).astype(np.uint8) * 190 + 30
print(kcalib.__file__)
print(len(kcalib.checker(board, need_both_checkers=False)))
"""


@pytest.mark.skipif(not (BUILD and SITE), reason="needs KCALIB_BUILD_DIR and KCALIB_PYTHON_INSTALL_DIR (ctest)")
def test_installed_module_runs_from_a_moved_prefix(tmp_path):
    subprocess.run(["cmake", "--install", BUILD, "--prefix", str(tmp_path / "staging")], check=True,
                   capture_output=True)
    prefix = tmp_path / "moved"
    shutil.move(tmp_path / "staging", prefix)
    site = prefix / SITE
    assert any(f.startswith("kcalib.") and f.endswith(".so") for f in os.listdir(site))
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "LD_LIBRARY_PATH")}
    env["PYTHONPATH"] = str(site)
    out = subprocess.run([sys.executable, "-c", PROGRAM], env=env, cwd=tmp_path, check=True, capture_output=True,
                         text=True).stdout.split()
    assert out[0].startswith(str(site))
    assert int(out[1]) > 80  # of the 8 x 11 inner vertices of 9 x 12 tiles
