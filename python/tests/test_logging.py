"""The library's log lines reach the logging logger "usb_cam" at the level of their
threshold, and only while a Library is open."""

from __future__ import annotations

import logging
import re
import threading
from pathlib import Path
from typing import List, Tuple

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
