"""The example of docs/python.md prints what the page shows, and examples/python/pull_all.py
pulls every image of every camera."""

from __future__ import annotations

import os
import re
import subprocess
import sys
from pathlib import Path

from conftest import REPO

PACKAGE_DIR = Path(__file__).resolve().parents[1]


def run(args: list, cwd: Path) -> str:
    env = dict(os.environ, PYTHONPATH=str(PACKAGE_DIR))
    done = subprocess.run([sys.executable, *args], cwd=cwd, env=env, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_the_documented_example_prints_what_the_page_shows(tmp_path: Path) -> None:
    page = (REPO / "docs" / "python.md").read_text()
    section = page.split("## The example, end to end", 1)[1].split("\n## ", 1)[0]
    firmware, example = re.findall(r"```python\n(.*?)```", section, re.DOTALL)
    (shown,) = re.findall(r"```text\n(.*?)```", section, re.DOTALL)
    (tmp_path / "make_fw.py").write_text(firmware)
    (tmp_path / "example.py").write_text(example)
    run(["make_fw.py"], tmp_path)
    assert run(["example.py"], tmp_path) == shown
    assert (tmp_path / "photos" / "1" / "100IMAGE" / "PIC_0001.JPG").read_bytes()[:2] == b"\xff\xd8"


def test_pull_all_pulls_every_image_of_every_camera(tmp_path: Path) -> None:
    script = REPO / "examples" / "python" / "pull_all.py"
    out = run([str(script), "out", "--virtual", "3"], tmp_path)
    assert out.splitlines()[0] == "3 cameras found"
    pulled = sorted(p.relative_to(tmp_path / "out").as_posix()
                    for p in (tmp_path / "out").rglob("*.JPG"))
    assert pulled == [f"slot{s}/100IMAGE/PIC_000{n}.JPG" for s in (1, 2, 3) for n in (1, 2, 3)]
    assert len(out.splitlines()) == 10
