"""Per-camera concurrency from Python: the package's default mode, the trigger, and one thread per
camera. The faults these catch: a package that leaves the C library serial (threads then take
turns), a trigger whose results or offsets do not match the cameras named, and Camera methods that
break when each camera has a thread of its own."""

from __future__ import annotations

import datetime
import threading
import time
from typing import Dict, List

import pytest

import usb_cam
from usb_cam import raw


def test_per_camera_is_the_package_default(lib: usb_cam.Library) -> None:
    assert lib.concurrency == "per_camera"
#Chosen before init : while open, the mode cannot change.
    assert raw.set_concurrency(raw.SERIAL) == raw.E_BUSY


@pytest.mark.parametrize("mode", ["serial", "per_camera"])
def test_capture_fires_each_camera_named(mode: str) -> None:
    with usb_cam.Library(virtual=3, concurrency=mode) as lib:
        cams = lib.scan()
        before = [c.image_count for c in cams]
        fired = lib.capture([cams[2], cams[0]])
        assert [r for r, _ in fired] == [0, 0]
        assert fired[0][1] == 0 and fired[1][1] >= 0
        assert [c.image_count for c in cams] == [before[0] + 1, before[1], before[2] + 1]
        with pytest.raises(usb_cam.ArgumentError):
            lib.capture([cams[0], cams[0]])
        with pytest.raises(usb_cam.ArgumentError):
            lib.capture([])
        raw.virtual_fault(2, raw.VIRTUAL_UNPLUG, 0)
        assert [r for r, _ in lib.capture(cams)] == [0, -99, 0]


@pytest.mark.parametrize("mode", ["serial", "per_camera"])
def test_capture_at_an_instant_fires_there_and_tells_each_offset_from_it(mode: str) -> None:
    """Armed for an instant ahead, each camera fires after it and its offset runs from it (at
    most the time the call took past the instant); one already past fires at once and says how
    late; an aware datetime means the same instant; one too far ahead is refused."""
    with usb_cam.Library(virtual=3, concurrency=mode) as lib:
        cams = lib.scan()
        before = [c.image_count for c in cams]
        at = time.time() + 0.2
        fired = lib.capture([cams[2], cams[0]], at=at)
        returned = time.time()
        assert returned >= at, "returned before the instant"
        assert [r for r, _ in fired] == [0, 0]
        for _, offset in fired:
            assert 0 <= offset <= (returned - at) * 1e6 + 1000
        assert [c.image_count for c in cams] == [before[0] + 1, before[1], before[2] + 1]

        late = lib.capture([cams[1]], at=datetime.datetime.now(datetime.timezone.utc)
                           - datetime.timedelta(seconds=0.5))
        assert late[0][0] == 0 and late[0][1] >= 500000

        with pytest.raises(usb_cam.ArgumentError):
            lib.capture([cams[0]], at=time.time() + 61)
        with pytest.raises(usb_cam.ArgumentError):
            lib.capture([cams[0]], at=datetime.datetime(2030, 1, 1))  # no time zone
        with pytest.raises(usb_cam.ArgumentError):
            lib.capture([cams[0], cams[0]], at=time.time())
        raw.virtual_fault(2, raw.VIRTUAL_UNPLUG, 0)
        assert [r for r, _ in lib.capture(cams, at=time.time() + 0.05)] == [0, -99, 0]


def test_an_unknown_mode_is_refused() -> None:
    with pytest.raises(usb_cam.ArgumentError):
        usb_cam.Library(virtual=1, concurrency="parallel")


def test_one_thread_per_camera_gets_each_camera_s_own_images() -> None:
    with usb_cam.Library(virtual=3) as lib:
        cams = lib.scan()
        got: Dict[int, List[str]] = {}
        errors: List[BaseException] = []

        def pull(cam: usb_cam.Camera) -> None:
            try:
                names = []
                for _ in range(3):
                    came = cam.download_bytes()
                    assert came is not None
                    data, name = came
                    assert data[:2] == b"\xff\xd8"
                    names.append(name)
                got[cam.slot] = names
            except BaseException as exc:  # reported below, on the test's thread
                errors.append(exc)

        threads = [threading.Thread(target=pull, args=(c,)) for c in cams]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert not errors, errors
#Every camera brought three images of its own, none twice.
        assert sorted(got) == [1, 2, 3]
        assert all(len(set(names)) == 3 for names in got.values())
