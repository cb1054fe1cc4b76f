"""`pip install ./python` in a fresh virtual environment gives a package that works from
anywhere: offline, with the build tools of the system's interpreter."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

PACKAGE_DIR = Path(__file__).resolve().parents[1]


def _source(tmp_path: Path) -> Path:
    source = tmp_path / "src"
    shutil.copytree(PACKAGE_DIR, source,
                    ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__", "tests"))
    return source


def test_pip_install_in_a_venv(tmp_path: Path) -> None:
    source = _source(tmp_path)
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)],
                   check=True)
    python = venv / "bin" / "python"
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    install = subprocess.run(
        [str(python), "-m", "pip", "install", "--no-index", "--no-build-isolation",
         "--disable-pip-version-check", str(source)],
        env=env, capture_output=True, text=True, timeout=240)
    assert install.returncode == 0, install.stdout + install.stderr
    check = (
        "import pathlib, usb_cam\n"
        "pkg = pathlib.Path(usb_cam.__file__).parent\n"
        "print(pkg.is_relative_to(pathlib.Path(r'%s')), (pkg / 'py.typed').exists())\n"
        "with usb_cam.Library(virtual=2) as lib:\n"
        "    print([c.model for c in lib.scan()])\n" % venv
    )
    run = subprocess.run([str(python), "-c", check], cwd=tmp_path, env=env,
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == ["True True", "['UCAM-S200', 'UCAM-S200']"]


# Debian's own python3 refuses installs into its environment (PEP 668), but installs offline
# into a folder of the host's choosing, with its own setuptools and wheel, as docs/python.md says.
def test_pip_install_offline_with_the_system_python(tmp_path: Path) -> None:
    source = _source(tmp_path)
    target = tmp_path / "site"
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["PIP_NO_INDEX"] = "1"  # nothing may be fetched
    install = subprocess.run(
        [sys.executable, "-m", "pip", "install", "--no-build-isolation",
         "--disable-pip-version-check", "--target", str(target), str(source)],
        env=env, capture_output=True, text=True, timeout=240)
    assert install.returncode == 0, install.stdout + install.stderr
    env["PYTHONPATH"] = str(target)
    run = subprocess.run(
        [sys.executable, "-c", "import usb_cam\nwith usb_cam.Library(virtual=1) as lib:\n"
         "    print(usb_cam.__file__.startswith(%r), len(lib.scan()))" % str(target)],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["True", "1"]
