"""The high-level API's main paths on three fresh virtual cameras."""

from __future__ import annotations

import gc
import io
import os
import re
import subprocess
import sys
import threading
from pathlib import Path
from typing import Any, List

import numpy as np
import pytest
from PIL import Image

import usb_cam
from conftest import CHUNK, REPO, write_firmware


def test_library_version_and_scan(lib: usb_cam.Library, cams: List[usb_cam.Camera]) -> None:
    assert re.fullmatch(r"\d+\.\d+\.\d+", lib.version)
    major, minor, patch = map(int, lib.version.split("."))
    assert lib.version_number == major * 10000 + minor * 100 + patch
    assert [(c.model, c.version, c.image_count, c.free_pictures) for c in cams] == [
        ("UCAM-S200", "2.1.0", 3, 1997),
        ("UCAM-S200", "2.2.0", 3, 1997),
        ("UCAM-S200", "2.1.3", 3, 1997),
    ]
    assert lib.scan() == cams, "a second scan keeps the slots"
    assert lib.camera(2) == cams[1]
    with pytest.raises(ValueError):
        lib.camera(6)


def test_properties_ask_the_camera_each_time(cams: List[usb_cam.Camera]) -> None:
    cam = cams[0]
    assert (cam.image_ready, cam.camera_type, cam.msh_count, cam.exposure) == (
        True, 1, 0, (4000, 100))
    cam.capture()
    cam.capture()
    assert (cam.image_count, cam.free_pictures) == (5, 1995)
    cam.exposure = (6000, 300)
    assert cam.exposure == (6000, 300)
    assert cams[1].image_count == 3, "another camera is not touched"


@pytest.mark.parametrize(
    "action, count",
    [
        (lambda c: c.clean_all(), 0),
        (lambda c: c.clean(2), 2),
        (lambda c: c.clean_range(1, 2), 1),
        (lambda c: c.format_card(), 0),  # a formatted card holds nothing
    ],
)
def test_cleaning(cams: List[usb_cam.Camera], action, count: int) -> None:
    action(cams[0])
    assert cams[0].image_count == count


def test_commands_that_only_need_an_answer(cams: List[usb_cam.Camera]) -> None:
    cam = cams[2]
    cam.prepare_image(1, 2, 3)
    cam.set_host_link(1)
    cam.set_msh_param(2)
    cam.set_msh_save(3)
    cam.set_msh_count(4)
    cam.reboot()
    cam.shut_down()


def test_download_writes_the_image_the_bytes_download_brings(
        cams: List[usb_cam.Camera], tmp_path: Path) -> None:
    cam = cams[1]
    first = cam.download(tmp_path / "photos" / "new")
    assert first == tmp_path / "photos" / "new" / "100IMAGE" / "PIC_0001.JPG"
    data, name = cam.download_bytes()
    assert name == "100-0002.JPG"
    third = cam.download(tmp_path / "photos" / "new")
    assert third is not None and third.name == "PIC_0003.JPG"
    cam.download_bytes()  # the camera starts over: the fifth download is its second image
    again = cam.download(str(tmp_path / "again"))
    assert again is not None and again.read_bytes() == data
    with Image.open(first) as jpeg:
        assert (jpeg.format, jpeg.size) == ("JPEG", (320, 240))


def test_download_package_and_its_header(lib: usb_cam.Library, cams: List[usb_cam.Camera]) -> None:
    package = cams[0].download_package()
    assert package is not None
    size, name = lib.parse_header(package)
    assert (size, name) == (len(package) - 156, "PIC_000001.JPG")
    assert package[156:158] == b"\xff\xd8"
    with pytest.raises(ValueError):
        lib.parse_header(b"\0" * 156)


def test_an_empty_camera_sends_no_image(cams: List[usb_cam.Camera], tmp_path: Path) -> None:
    cam = cams[0]
    cam.clean_all()
    assert cam.download(tmp_path) is None
    assert cam.download_bytes() is None
    assert cam.download_package() is None
    assert cam.directory() == []
    assert list(tmp_path.iterdir()) == []


def test_directory(cams: List[usb_cam.Camera]) -> None:
    assert cams[0].directory() == [100 << 16 | 3]


def test_save_log(cams: List[usb_cam.Camera], tmp_path: Path) -> None:
    path = cams[2].save_log(tmp_path / "cam3.log")
    assert path == tmp_path / "cam3.log"
    assert "UCAM-S200 boot, firmware 2.1.3" in path.read_text()
    assert "camera 3" in path.read_text()


@pytest.mark.parametrize("slot, width", [(1, 320), (2, 336), (3, 352)])
def test_liveview_array_is_the_bmp_pixel_for_pixel(cams: List[usb_cam.Camera], slot: int,
                                                  width: int) -> None:
    cam = cams[slot - 1]
    bmp = cam.liveview()
    assert bmp[:2] == b"BM" and len(bmp) == 54 + width * 240 * 3
    decoded = np.asarray(Image.open(io.BytesIO(bmp)).convert("RGB"))
    array = usb_cam.bmp_to_array(bmp)
    assert array.dtype == np.uint8 and array.shape == (240, width, 3)
    assert np.array_equal(array, decoded)
    # The BMP's first stored pixel (B, G, R) is the bottom row's first: the array's last row.
    assert tuple(array[-1, 0]) == (bmp[56], bmp[55], bmp[54])
    assert len(np.unique(array.reshape(-1, 3), axis=0)) > 16, "a flat frame proves nothing"
    live = cam.liveview_array()
    assert live.shape == (240, width, 3) and live.flags["C_CONTIGUOUS"]
    image = cam.liveview_image()
    assert (image.mode, image.size) == ("RGB", (width, 240))


def test_bmp_rows_are_padded_and_top_down_is_read(tmp_path: Path) -> None:
    rgb = np.arange(2 * 3 * 3, dtype=np.uint8).reshape(2, 3, 3) * 7  # 3 pixels a row: padded
    buffer = io.BytesIO()
    Image.fromarray(rgb).save(buffer, format="BMP")
    bmp = buffer.getvalue()
    assert np.array_equal(usb_cam.bmp_to_array(bmp), rgb)
    top_down = bytearray(bmp)
    top_down[22:26] = (-2).to_bytes(4, "little", signed=True)
    assert np.array_equal(usb_cam.bmp_to_array(bytes(top_down)), rgb[::-1])
    with pytest.raises(ValueError):
        usb_cam.bmp_to_array(b"BM" + bytes(60))


def test_check_upgrade_verdicts(cams: List[usb_cam.Camera], firmware: Path, tmp_path: Path) -> None:
    assert [c.check_upgrade(firmware) for c in cams] == [
        usb_cam.Upgrade.NEWER, usb_cam.Upgrade.OLDER, usb_cam.Upgrade.NO]
    assert cams[0].check_upgrade(firmware.name, dir=firmware.parent) is usb_cam.Upgrade.NEWER
    other = write_firmware(tmp_path / "other.bin", "9.9.9", model="OTHER-1")
    assert cams[0].check_upgrade(other) is usb_cam.Upgrade.NO
    assert str(usb_cam.Upgrade.NEWER) == "Upgrade.NEWER"


def test_push_file_reports_progress_and_the_camera_takes_the_version(
        cams: List[usb_cam.Camera], firmware: Path) -> None:
    calls = []
    cams[0].push_file(firmware, progress=lambda done, total: calls.append((done, total)))
    total = firmware.stat().st_size
    assert calls == [(0, total)] + [(k * CHUNK, total) for k in (1, 2, 3, 4)] + [(total, total)]
    assert cams[0].version == "2.1.3"
    cams[1].push_file(firmware.name, dir=firmware.parent)
    assert cams[1].version == "2.1.3"


def test_cameras_from_several_threads(cams: List[usb_cam.Camera], tmp_path: Path) -> None:
    errors: List[BaseException] = []
    sizes: List[int] = []

    def pull(cam: usb_cam.Camera) -> None:
        try:
            for _ in range(6):
                got = cam.download_bytes()
                assert got is not None
                sizes.append(len(got[0]))
                cam.liveview()
                assert cam.model == "UCAM-S200"
        except BaseException as exc:  # reported below, on the test's thread
            errors.append(exc)

    threads = [threading.Thread(target=pull, args=(c,)) for c in cams for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert len(sizes) == 36 and min(sizes) > 1000


def test_library_lifecycle() -> None:
    lib = usb_cam.Library(virtual=2)
    try:
        assert [c.slot for c in lib.scan()] == [1, 2]
        with pytest.raises(usb_cam.BusyError):
            usb_cam.Library(virtual=1)
    finally:
        lib.close()
    assert lib.closed
    lib.close()  # twice is fine
    with pytest.raises(usb_cam.NoCameraError, match="not initialised"):
        lib.camera(1).capture()
    with pytest.raises(usb_cam.CameraError, match="closed"):
        lib.scan()
    with usb_cam.Library(virtual=1) as again:
        assert len(again.scan()) == 1


def test_virtual_dir_serves_a_folder(tmp_path: Path) -> None:
    (tmp_path / "1").mkdir()
    buffer = io.BytesIO()
    Image.new("RGB", (64, 48), (200, 10, 10)).save(buffer, format="JPEG")
    (tmp_path / "1" / "mine.jpg").write_bytes(buffer.getvalue())
    with usb_cam.Library(virtual=1, virtual_dir=tmp_path) as lib:
        (cam,) = lib.scan()
        assert cam.image_count == 1
        got = cam.download_bytes()
        assert got is not None and got[0] == buffer.getvalue()


def test_help_reads_like_a_manual() -> None:
    public = [usb_cam.Library, usb_cam.Camera, usb_cam.CameraError, usb_cam.Upgrade,
              usb_cam.Fault, usb_cam.bmp_to_array]
    for obj in public:
        assert obj.__doc__, obj
    for cls in (usb_cam.Library, usb_cam.Camera):
        for name, member in vars(cls).items():
            if not name.startswith("_"):
                doc = (member.fget if isinstance(member, property) else member).__doc__
                assert doc, f"{cls.__name__}.{name} has no docstring"


def test_a_dropped_library_is_closed_when_collected() -> None:
    lib = usb_cam.Library(virtual=2)
    assert len(lib.scan()) == 2
    lib = None  # type: ignore[assignment]
    gc.collect()
    with usb_cam.Library(virtual=2) as again:  # the dropped one no longer holds the library
        assert len(again.scan()) == 2


def test_a_cell_run_twice_shares_the_open_library() -> None:
    """`lib = Library(virtual=2)` run again while the first is still bound: the second works,
    letting go of the first does not end it, and the last one out ends the C library."""
    lib = usb_cam.Library(virtual=2)
    lib = usb_cam.Library(virtual=2)  # the first is collected here
    gc.collect()
    assert [c.slot for c in lib.scan()] == [1, 2]
    first = usb_cam.Library(virtual=2)
    first.close()  # one of two closed: the library stays up for the other
    assert lib.camera(1).image_count >= 0
    with pytest.raises(usb_cam.BusyError, match="other settings"):
        usb_cam.Library(virtual=1)
    lib.close()
    with usb_cam.Library(virtual=1) as again:  # the last one out ended it
        assert len(again.scan()) == 1


def test_an_open_library_is_closed_at_interpreter_exit(tmp_path: Path) -> None:
    program = ("import logging, sys, usb_cam\n"
               "logging.basicConfig(stream=sys.stderr, level=logging.INFO, format='%(message)s')\n"
               "lib = usb_cam.Library(virtual=2, debug=2)\n"
               "lib.scan()\n")
    done = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True,
                          timeout=60, env=dict(os.environ, PYTHONPATH=str(REPO / "python")))
    assert done.returncode == 0, done.stderr
    assert done.stderr.rstrip().endswith("exit OK !"), done.stderr


COMMENT = re.compile(r"camera (\d), capture (\d+), \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z")


def decoded(jpeg: bytes) -> tuple:
    with Image.open(io.BytesIO(jpeg)) as im:
        im.load()
        return im.format, im.size, im.info.get("comment", b"").decode(), im.tobytes()


@pytest.mark.parametrize("folder", [False, True])
def test_every_capture_is_an_image_of_its_own(tmp_path: Path, folder: bool) -> None:
    """Three cameras' captures differ from each other and from every image the cameras held,
    name their camera and capture, and decode to the picture they were taken from."""
    virtual_dir = None
    if folder:
        virtual_dir = tmp_path / "photos"
        for k in (1, 2, 3):
            (virtual_dir / str(k)).mkdir(parents=True)
            with usb_cam.Library(virtual=1) as one:
                data, _ = one.scan()[0].download_bytes()
            (virtual_dir / str(k) / "PIC_0001.JPG").write_bytes(data)
    with usb_cam.Library(virtual=3, virtual_dir=virtual_dir) as lib:
        cams = lib.scan()
        old = [[cam.download_bytes()[0] for _ in range(cam.image_count)] for cam in cams]
        for cam in cams:
            cam.capture()
        for cam in cams:
            cam.capture()
        taken = []
        for cam, held in zip(cams, old):
            images = [cam.download_bytes()[0] for _ in range(cam.image_count)]
            assert images[:len(held)] == held, "the old images stay as they were"
            taken.append(images[len(held):])
    flat_old = [image for held in old for image in held]
    flat_new = [image for new in taken for image in new]
    assert len(flat_new) == 6
    assert len(set(flat_new)) == 6, "each capture is a file of its own"
    assert not set(flat_new) & set(flat_old)
    for slot, (new, held) in enumerate(zip(taken, old), start=1):
        for capture, image in enumerate(new, start=1):
            fmt, size, comment, pixels = decoded(image)
            assert (fmt, size) == ("JPEG", (320, 240))
            match = COMMENT.fullmatch(comment)
            assert match and match.groups() == (str(slot), str(capture)), comment
            # The picture is the one the camera took it from: the same pixels.
            assert any(pixels == decoded(h)[3] for h in held)


def test_download_all_brings_as_many_images_as_the_camera_holds(
        cams: List[usb_cam.Camera], tmp_path: Path) -> None:
    paths = cams[0].download_all(tmp_path)
    assert [p.name for p in paths] == ["PIC_0001.JPG", "PIC_0002.JPG", "PIC_0003.JPG"]
    assert all(p.is_file() for p in paths)
    cams[1].clean_all()
    assert cams[1].download_all(tmp_path / "empty") == []


@pytest.mark.parametrize("level", [-1, 4, 9, 2.5])
def test_debug_levels_outside_0_to_3_are_refused(level: Any) -> None:
    with pytest.raises(usb_cam.ArgumentError, match="the levels are 0"):
        usb_cam.Library(virtual=1, debug=level)
    with usb_cam.Library(virtual=1, debug=3) as lib:  # nothing was left open; 3 is fine
        with pytest.raises(usb_cam.ArgumentError):
            lib.debug = level
        assert lib.debug == 3


def test_the_annotations_resolve() -> None:
    import typing
    for member in (usb_cam.Camera.liveview_array, usb_cam.Camera.liveview_image,
                   usb_cam.Camera.download_all, usb_cam.Library.__init__):
        typing.get_type_hints(member)
