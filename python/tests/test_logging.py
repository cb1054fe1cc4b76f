"""The library's log lines reach the logging logger "usb_cam" at the level of their
threshold, and only while a Library is open; without one they go to standard output, each line
flushed as it is written, whatever standard output is."""

from __future__ import annotations

import logging
import os
import pty
import re
import select
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import Dict, List, Tuple

import pytest

import usb_cam


def records(caplog: pytest.LogCaptureFixture) -> List[Tuple[int, str]]:
    return [(r.levelno, r.getMessage()) for r in caplog.records if r.name == "usb_cam"]


def test_lines_go_to_the_logger_at_their_level(caplog: pytest.LogCaptureFixture,
                                               tmp_path: Path) -> None:
    caplog.set_level(logging.DEBUG, logger="usb_cam")
    with usb_cam.Library(virtual=3, debug=3) as lib:
        cams = lib.scan()
        (tmp_path / "blocked").mkdir()
        (tmp_path / "blocked" / "100IMAGE").write_text("in the way")
        with pytest.raises(usb_cam.HostFileError):
            cams[0].download(tmp_path / "blocked")
    got = records(caplog)
    assert (logging.INFO, "init OK !") in got
    assert (logging.INFO, "dev_list_cnt: 3") in got
    assert (logging.DEBUG, "get configuration (3)") in got
    errors = [text for level, text in got if level == logging.ERROR]
    assert errors and str(tmp_path / "blocked" / "100IMAGE" / "PIC_0001.JPG") in errors[0]
    assert all(not text.endswith(("\n", "\r")) for _, text in got)


@pytest.mark.parametrize("debug, wanted", [(0, set()), (1, {logging.ERROR}),
                                           (2, {logging.ERROR, logging.INFO})])
def test_debug_level_filters(caplog: pytest.LogCaptureFixture, tmp_path: Path, debug: int,
                             wanted: set) -> None:
    caplog.set_level(logging.DEBUG, logger="usb_cam")
    with usb_cam.Library(virtual=1, debug=debug) as lib:
        assert lib.debug == debug
        (cam,) = lib.scan()
        with pytest.raises(usb_cam.HostFileError):
            cam.save_log(tmp_path / "missing" / "x.log")
        cam.download(tmp_path)
    assert {level for level, _ in records(caplog)} == wanted


def test_the_level_can_change_while_open(caplog: pytest.LogCaptureFixture) -> None:
    caplog.set_level(logging.DEBUG, logger="usb_cam")
    with usb_cam.Library(virtual=2) as lib:
        lib.scan()
        assert records(caplog) == []
        lib.debug = 2
        lib.scan()
        assert (logging.INFO, "dev_list_cnt: 2") in records(caplog)
        lib.debug = 0


def test_closed_library_logs_to_standard_output_again(caplog: pytest.LogCaptureFixture,
                                                      capfd: pytest.CaptureFixture) -> None:
    caplog.set_level(logging.DEBUG, logger="usb_cam")
    with usb_cam.Library(virtual=1, debug=2):
        pass
    caplog.clear()
    capfd.readouterr()
    try:
        assert usb_cam.raw.func_init() == 0
    finally:
        usb_cam.raw.func_exit()
        usb_cam.raw.set_debug_level(0)
    assert records(caplog) == []
    assert "init OK !\n" in capfd.readouterr().out


def test_lines_from_several_threads_arrive_whole(caplog: pytest.LogCaptureFixture,
                                                 tmp_path: Path) -> None:
    caplog.set_level(logging.DEBUG, logger="usb_cam")
    with usb_cam.Library(virtual=3, debug=2) as lib:
        cams = lib.scan()
        caplog.clear()

        def pull(cam: usb_cam.Camera) -> None:
            for _ in range(5):
                cam.download(tmp_path / str(cam.slot))

        threads = [threading.Thread(target=pull, args=(c,)) for c in cams]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    saves = [text for _, text in records(caplog) if text.startswith("save ")]
    assert len(saves) == 15
    assert all(re.fullmatch(r"save PIC_000[123]\.JPG done ", text) for text in saves)


def test_a_registered_callback_outlives_the_caller_s_references() -> None:
    import gc

    lines: List[str] = []

    def register() -> None:
        usb_cam.raw.set_log_callback(lambda level, text: lines.append(text))

    register()  # the only reference to the lambda is the package's now
    gc.collect()
    try:
        usb_cam.raw.set_debug_level(2)
        assert usb_cam.raw.use_virtual_cameras(1) == 0
        assert usb_cam.raw.func_init() == 0
        usb_cam.raw.scan_devices()
    finally:
        usb_cam.raw.func_exit()
        usb_cam.raw.use_virtual_cameras(0)
        usb_cam.raw.set_log_callback(None)
        usb_cam.raw.set_debug_level(0)
    assert "dev_list_cnt: 1\n" in lines


# Standard output without a Library: each line where it happened among the host's own output,
# on a pipe, a file and a terminal, with Python's own buffering on or off. A line left in C's
# stdio buffer arrives at exit, after the host's lines, or not at all.

HOST = """
import os, usb_cam
usb_cam.raw.set_debug_level(2)
usb_cam.raw.use_virtual_cameras(1)
os.write(1, b"host: before init\\n")
assert usb_cam.raw.func_init() == 0
os.write(1, b"host: after init\\n")
usb_cam.raw.func_exit()
os.write(1, b"host: after exit\\n")
os._exit(0)  # no stdio flush at exit: a line still buffered is lost, as when a host crashes
"""


def child_env(unbuffered: bool) -> Dict[str, str]:
    env = {k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"}
    if unbuffered:
        env["PYTHONUNBUFFERED"] = "1"
    env["PYTHONPATH"] = os.pathsep.join([str(Path(usb_cam.__file__).parents[1])] + [
        p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p])
    return env


def run_with_stdout(args: List[str], stdout: str, env: Dict[str, str],
                    tmp_path: Path) -> Tuple[int, str]:
    """Runs args with standard output a "pipe", a "file" or a "terminal" (a pseudo-terminal);
    its exit code and what it wrote there (a terminal's CR LF read as LF)."""
    if stdout == "terminal":
        master, slave = pty.openpty()
        proc = subprocess.Popen(args, stdout=slave, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL, env=env)
        os.close(slave)
        chunks = []
        deadline = time.monotonic() + 120
        try:
            while time.monotonic() < deadline:
                ready, _, _ = select.select([master], [], [], 1.0)
                if not ready:
                    continue
                try:
                    data = os.read(master, 65536)
                except OSError:  # EIO: the last writer closed the terminal
                    break
                if not data:
                    break
                chunks.append(data)
        finally:
            os.close(master)
            code = proc.wait(timeout=120)
        return code, b"".join(chunks).decode().replace("\r\n", "\n")
    if stdout == "pipe":
        proc = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              stdin=subprocess.DEVNULL, env=env, timeout=120)
        return proc.returncode, proc.stdout.decode()
    out = tmp_path / "stdout"
    with open(out, "wb") as f:
        proc = subprocess.run(args, stdout=f, stderr=subprocess.STDOUT,
                              stdin=subprocess.DEVNULL, env=env, timeout=120)
    return proc.returncode, out.read_text()


STDOUTS = [(kind, unbuffered) for kind in ("pipe", "file", "terminal")
           for unbuffered in (False, True)]


@pytest.mark.parametrize("stdout, unbuffered", STDOUTS)
def test_standard_output_lines_arrive_where_they_happened(tmp_path: Path, stdout: str,
                                                          unbuffered: bool) -> None:
    code, out = run_with_stdout([sys.executable, "-c", HOST], stdout, child_env(unbuffered),
                                tmp_path)
    assert code == 0, out
    lines = [line for line in out.splitlines() if line in (
        "host: before init", "init OK !", "host: after init", "exit OK !", "host: after exit")]
    assert lines == ["host: before init", "init OK !", "host: after init", "exit OK !",
                     "host: after exit"], out


@pytest.mark.parametrize("stdout", ["pipe", "terminal"])
@pytest.mark.parametrize("unbuffered", [False, True])
def test_the_closed_library_test_passes_however_it_is_run(tmp_path: Path, stdout: str,
                                                          unbuffered: bool) -> None:
    """test_closed_library_logs_to_standard_output_again (capfd reads the file descriptor)
    run by pytest on a pipe and on a terminal, with and without PYTHONUNBUFFERED."""
    node = f"{Path(__file__)}::test_closed_library_logs_to_standard_output_again"
    code, out = run_with_stdout(
        [sys.executable, "-m", "pytest", "-q", "--color=no", "-p", "no:cacheprovider",
         node], stdout, child_env(unbuffered), tmp_path)
    assert code == 0, out
    assert re.search(r"\b1 passed\b", out), out
