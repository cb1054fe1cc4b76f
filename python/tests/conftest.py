"""Fixtures for the usb_cam package's tests: the library built in this repository, a fresh
library state with three virtual cameras for every test, and the C header the exports are read
from."""

from __future__ import annotations

import os
import re
from pathlib import Path
from typing import Dict, Iterator, List

import pytest

REPO = Path(__file__).resolve().parents[2]
HEADER = REPO / "include" / "usb_cam.h"

# Without USB_CAM_LIBRARY the tests use the library of the repository's default build.
if not os.environ.get("USB_CAM_LIBRARY"):
    built = REPO / "build" / "libusb_cam.so.0"
    if built.exists():
        os.environ["USB_CAM_LIBRARY"] = str(built)

import usb_cam  # noqa: E402  (after USB_CAM_LIBRARY is settled)

CHUNK = 16384  # the bytes of one acknowledged push chunk


def header_text() -> str:
    return HEADER.read_text()


def header_exports() -> List[str]:
    """Every export declared in include/usb_cam.h, in its order (one declaration a line)."""
    return re.findall(r"^USB_CAM_API .*?\bUSB_CAM_CALL (usb_cam_\w+)\(", header_text(),
                      re.MULTILINE)


def header_macros() -> Dict[str, int]:
    """The header's numeric macros: USB_CAM_NAME_SIZE 64 and the like."""
    return {name: int(value, 0) for name, value in re.findall(
        r"^#define (USB_CAM_\w+) (-?(?:0x[0-9A-Fa-f]+|\d+))\b", header_text(), re.MULTILINE)}


@pytest.fixture
def lib() -> Iterator[usb_cam.Library]:
    """Three virtual cameras, created for this test alone."""
    with usb_cam.Library(virtual=3) as library:
        yield library


@pytest.fixture
def cams(lib: usb_cam.Library) -> List[usb_cam.Camera]:
    cameras = lib.scan()
    assert [c.slot for c in cameras] == [1, 2, 3]
    return cameras


def write_firmware(path: Path, version: str, model: str = "UCAM-S200", func_num: int = 1,
                   body: int = 65536) -> Path:
    """A firmware file the virtual cameras judge: the 1220-byte header (function number at
    16, model at 20, version at 84), then `body` bytes."""
    header = bytearray(1220)
    header[16:20] = func_num.to_bytes(4, "little")
    header[20:20 + len(model)] = model.encode()
    header[84:84 + len(version)] = version.encode()
    path.write_bytes(bytes(header) + bytes(i % 251 for i in range(body)))
    return path


@pytest.fixture
def firmware(tmp_path: Path) -> Path:
    """Firmware 2.1.3 of the virtual cameras' model: newer than camera 1's 2.1.0, older than
    camera 2's 2.2.0, camera 3's own version; 66756 bytes, five chunks."""
    return write_firmware(tmp_path / "fw.bin", "2.1.3")


@pytest.fixture(autouse=True)
def fresh_library_state() -> Iterator[None]:
    """Every test starts with the library closed and silent, and leaves it so."""
    yield
    from usb_cam import _api

    assert _api._open is None, "a test left a Library open"
    _api._set_debug(0)
