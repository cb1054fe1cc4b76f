"""How the high-level API fails: each method under a virtual fault raises the CameraError
subclass of the failure, with the library's own reason."""

from __future__ import annotations

import re
from pathlib import Path
from typing import Any, Callable, Dict, List

import pytest

import usb_cam
from conftest import CHUNK

Op = Callable[[usb_cam.Camera, Path, Path], Any]


def _set_exposure(cam: usb_cam.Camera) -> None:
    cam.exposure = (1, 2)


# Every high-level method that talks to a camera: (camera, a scratch folder, a firmware file).
OPERATIONS: Dict[str, Op] = {
    "model": lambda c, d, fw: c.model,
    "version": lambda c, d, fw: c.version,
    "image_count": lambda c, d, fw: c.image_count,
    "free_pictures": lambda c, d, fw: c.free_pictures,
    "image_ready": lambda c, d, fw: c.image_ready,
    "camera_type": lambda c, d, fw: c.camera_type,
    "msh_count": lambda c, d, fw: c.msh_count,
    "exposure": lambda c, d, fw: c.exposure,
    "exposure=": lambda c, d, fw: _set_exposure(c),
    "capture": lambda c, d, fw: c.capture(),
    "format_card": lambda c, d, fw: c.format_card(),
    "shut_down": lambda c, d, fw: c.shut_down(),
    "reboot": lambda c, d, fw: c.reboot(),
    "prepare_image": lambda c, d, fw: c.prepare_image(1, 2, 3),
    "clean_all": lambda c, d, fw: c.clean_all(),
    "clean": lambda c, d, fw: c.clean(1),
    "clean_range": lambda c, d, fw: c.clean_range(1, 1),
    "set_host_link": lambda c, d, fw: c.set_host_link(1),
    "set_msh_param": lambda c, d, fw: c.set_msh_param(1),
    "set_msh_save": lambda c, d, fw: c.set_msh_save(1),
    "set_msh_count": lambda c, d, fw: c.set_msh_count(1),
    "download": lambda c, d, fw: c.download(d),
    "download_all": lambda c, d, fw: c.download_all(d),
    "download_bytes": lambda c, d, fw: c.download_bytes(),
    "download_package": lambda c, d, fw: c.download_package(),
    "directory": lambda c, d, fw: c.directory(),
    "save_log": lambda c, d, fw: c.save_log(d / "cam.log"),
    "liveview": lambda c, d, fw: c.liveview(),
    "liveview_array": lambda c, d, fw: c.liveview_array(),
    "liveview_image": lambda c, d, fw: c.liveview_image(),
    "check_upgrade": lambda c, d, fw: c.check_upgrade(fw),
    "push_file": lambda c, d, fw: c.push_file(fw),
}


def test_the_table_covers_every_camera_method() -> None:
    talking = {name for name, member in vars(usb_cam.Camera).items()
               if not name.startswith("_") and name not in ("slot", "library", "fault")}
    assert talking == {name.rstrip("=") for name in OPERATIONS}


@pytest.mark.parametrize("name", sorted(OPERATIONS))
@pytest.mark.parametrize(
    "fault, error, reason",
    [
        (usb_cam.Fault.UNPLUG, usb_cam.NoCameraError,
         r"^slot 2: .*(could not be opened|no camera)"),
        (usb_cam.Fault.SILENT, usb_cam.TransferError, r"^slot 2: .*(timed out|not sent)"),
    ],
)
def test_a_faulty_camera_raises_the_failure_s_class(
        cams: List[usb_cam.Camera], tmp_path: Path, firmware: Path, name: str,
        fault: usb_cam.Fault, error: type, reason: str) -> None:
    cam = cams[1]
    cam.fault(fault)
    with pytest.raises(error) as caught:
        OPERATIONS[name](cam, tmp_path, firmware)
    assert re.match(reason, caught.value.message), caught.value.message
    assert caught.value.code == error.code
    assert caught.value.function.startswith("usb_cam_")
    assert caught.value.message == usb_cam.raw.last_error()
    assert OPERATIONS["model"](cams[0], tmp_path, firmware) == "UCAM-S200", "slot 1 is fine"


def test_an_unplugged_camera_returns_after_clear_and_a_scan(
        lib: usb_cam.Library, cams: List[usb_cam.Camera]) -> None:
    cams[0].fault(usb_cam.Fault.UNPLUG, after=1)
    cams[0].capture()  # the one command it still takes
    with pytest.raises(usb_cam.TransferError, match="LIBUSB_ERROR_NO_DEVICE"):
        cams[0].capture()  # gone between opening it and the request
    with pytest.raises(usb_cam.NoCameraError):
        cams[0].capture()
    cams[0].fault(usb_cam.Fault.CLEAR)
    with pytest.raises(usb_cam.NoCameraError, match="since the last scan"):
        cams[0].capture()
    assert lib.scan() == cams
    cams[0].capture()


@pytest.mark.parametrize(
    "op, reason",
    [
        (lambda c, d, fw: c.download(d / "a-file"), "a-file"),
        (lambda c, d, fw: c.download(d / "blocked"),
         r"^open .*blocked/100IMAGE/PIC_0001\.JPG: Not a"),
        (lambda c, d, fw: c.download(d / "a-file" / "below"), "a-file"),
        (lambda c, d, fw: c.save_log(d / "missing" / "cam.log"), r"^open .*No such file"),
        (lambda c, d, fw: c.check_upgrade(d / "missing.bin"), r"^open .*missing\.bin"),
        (lambda c, d, fw: c.push_file(d / "missing.bin"), r"^open .*missing\.bin"),
        (lambda c, d, fw: c.push_file("missing.bin", dir=d), r"^open .*missing\.bin"),
    ],
    ids=["download-into-a-file", "download-sub-folder-is-a-file", "download-below-a-file",
         "save_log", "check_upgrade",
         "push_file", "push_file-dir"],
)
def test_host_file_errors(cams: List[usb_cam.Camera], tmp_path: Path, firmware: Path,
                          op: Op, reason: str) -> None:
    (tmp_path / "a-file").write_text("in the way")
    (tmp_path / "blocked").mkdir()
    (tmp_path / "blocked" / "100IMAGE").write_text("where the camera's folder would go")
    with pytest.raises(usb_cam.HostFileError) as caught:
        op(cams[0], tmp_path, firmware)
    assert re.search(reason, caught.value.message), caught.value.message
    assert caught.value.code == usb_cam.raw.E_HOST_FILE


@pytest.mark.parametrize("chunk", [2, 4])
def test_a_refused_acknowledgement(cams: List[usb_cam.Camera], firmware: Path, chunk: int) -> None:
    cams[0].fault(usb_cam.Fault.REFUSE_PUSH, after=chunk)
    with pytest.raises(usb_cam.RefusedError, match=f"acknowledgement of chunk {chunk} of 5"):
        cams[0].push_file(firmware)
    assert cams[0].version == "2.1.0", "an incomplete push changes nothing"


@pytest.mark.parametrize("k", [0, 1, 4])
def test_cancel_at_chunk_k(cams: List[usb_cam.Camera], firmware: Path, k: int) -> None:
    seen: List[int] = []

    def progress(done: int, total: int) -> bool:
        seen.append(done)
        return done == k * CHUNK

    with pytest.raises(usb_cam.CancelledError, match=f"before chunk {k + 1} of 5") as caught:
        cams[0].push_file(firmware, progress=progress)
    assert seen == [i * CHUNK for i in range(k + 1)]
    assert caught.value.__cause__ is None
    assert cams[0].version == "2.1.0"


def test_cancel_after_the_last_chunk_changes_nothing(cams: List[usb_cam.Camera],
                                                     firmware: Path) -> None:
    total = firmware.stat().st_size
    cams[0].push_file(firmware, progress=lambda done, _total: done == total)
    assert cams[0].version == "2.1.3"


def test_a_raising_progress_callback_cancels(cams: List[usb_cam.Camera], firmware: Path) -> None:
    def progress(done: int, total: int) -> None:
        if done == CHUNK:
            raise KeyError("stop here")

    with pytest.raises(usb_cam.CancelledError, match="before chunk 2 of 5") as caught:
        cams[0].push_file(firmware, progress=progress)
    assert isinstance(caught.value.__cause__, KeyError)


def test_a_camera_call_inside_a_callback_is_busy(cams: List[usb_cam.Camera],
                                                 firmware: Path) -> None:
    with pytest.raises(usb_cam.CancelledError) as caught:
        cams[0].push_file(firmware, progress=lambda done, total: cams[1].capture())
    inner = caught.value.__cause__
    assert isinstance(inner, usb_cam.BusyError)
    assert "inside one of the library's callbacks" in inner.message
    cams[1].capture()  # outside the callback it works


@pytest.mark.parametrize(
    "kwargs, reason",
    [({"virtual": 6}, "count is 0 to 5"), ({"virtual": 2, "virtual_dir": "/no/such/dir"},
                                           "not a readable folder")],
)
def test_argument_errors_are_value_errors(kwargs: Dict[str, Any], reason: str) -> None:
    with pytest.raises(usb_cam.ArgumentError, match=reason) as caught:
        usb_cam.Library(**kwargs)
    assert isinstance(caught.value, ValueError)
    with usb_cam.Library(virtual=1):  # nothing was left open
        pass


def test_fault_errors(cams: List[usb_cam.Camera], lib: usb_cam.Library) -> None:
    with pytest.raises(usb_cam.NoCameraError, match="no virtual camera"):
        lib.camera(5).fault(usb_cam.Fault.UNPLUG)
    with pytest.raises(usb_cam.ArgumentError, match="unknown"):
        cams[0].fault(99)  # type: ignore[arg-type]


def _silent_count(cams: List[usb_cam.Camera], d: Path) -> Any:
    cams[1].fault(usb_cam.Fault.SILENT)
    return usb_cam.raw.get_img_cnt(2)[0]


def _refused_push(cams: List[usb_cam.Camera], d: Path) -> Any:
    cams[0].fault(usb_cam.Fault.REFUSE_PUSH, after=1)
    (d / "fw.bin").write_bytes(bytes(100))
    return usb_cam.raw.push_file(1, d, "fw.bin")


def _empty_camera_download(cams: List[usb_cam.Camera], d: Path) -> Any:
    cams[0].clean_all()
    return usb_cam.raw.get_img_data(1)[0]


def _push_a_directory(cams: List[usb_cam.Camera], d: Path) -> Any:
    (d / "sub").mkdir()
    return usb_cam.raw.push_file(1, d, "sub")


# The failure families of the library's last error, through the real library: the export's
# result, the kind usb_cam_last_error_code gives and the words of usb_cam_last_error ("@" the
# test's folder). A camera that holds no image is no failure: its reason has kind 0.
FAMILIES = [
    ("slot_not_scanned", lambda cams, d: usb_cam.raw.set_capture(4), -99,
     usb_cam.raw.E_NO_CAMERA, "slot 4: no camera (not found by the last scan)"),
    ("no_such_slot", lambda cams, d: usb_cam.raw.get_img_package(9)[0], -1,
     usb_cam.raw.E_NO_CAMERA, "slot 9: no such slot (slots are 1 to 5)"),
    ("reply_timed_out", _silent_count, -2, usb_cam.raw.E_TRANSFER,
     "slot 2: reply to command 145 timed out (LIBUSB_ERROR_TIMEOUT)"),
    ("host_file_not_written", lambda cams, d: usb_cam.raw.get_log_file(1, "/dev/full"), -3,
     usb_cam.raw.E_HOST_FILE, "write /dev/full: No space left on device"),
    ("unreadable_firmware", lambda cams, d: usb_cam.raw.check_upgrade(1, d, "missing.bin"), 0,
     usb_cam.raw.E_HOST_FILE, "open @/missing.bin: No such file or directory"),
    ("push_of_a_directory", _push_a_directory, usb_cam.raw.E_HOST_FILE, usb_cam.raw.E_HOST_FILE,
     "@/sub: is a directory"),
    ("acknowledgement_refused", _refused_push, usb_cam.raw.E_REFUSED, usb_cam.raw.E_REFUSED,
     None),
    ("unknown_fault", lambda cams, d: usb_cam.raw.virtual_fault(1, 99), usb_cam.raw.E_ARGUMENT,
     usb_cam.raw.E_ARGUMENT, "fault 99: unknown"),
    ("virtual_cameras_while_open", lambda cams, d: usb_cam.raw.use_virtual_cameras(2),
     usb_cam.raw.E_BUSY, usb_cam.raw.E_BUSY,
     "virtual cameras are chosen before init, or after exit"),
    ("camera_holds_no_image", _empty_camera_download, 0, usb_cam.raw.OK,
     "slot 1: the camera sent no image (it announced 0 bytes)"),
]


@pytest.mark.parametrize("what, call, result, code, text", FAMILIES,
                         ids=[f[0] for f in FAMILIES])
def test_the_last_error_has_a_kind_beside_its_words(
        cams: List[usb_cam.Camera], tmp_path: Path, what: str, call: Callable[..., Any],
        result: int, code: int, text: Any) -> None:
    assert call(cams, tmp_path) == result
    assert usb_cam.raw.last_error_code() == code
    assert usb_cam.raw.last_error_code() == code, "reading the kind does not clear it"
    if text is not None:
        assert usb_cam.raw.last_error() == text.replace("@", str(tmp_path))
    assert usb_cam.raw.set_capture(1) == 0
    assert (usb_cam.raw.last_error_code(), usb_cam.raw.last_error()) == (usb_cam.raw.OK, "")


@pytest.mark.parametrize(
    "op, error",
    [
        (lambda c, d: c.image_count, usb_cam.TransferError),
        (lambda c, d: c.save_log("/dev/full"), usb_cam.HostFileError),
        (lambda c, d: c.fault(99), usb_cam.ArgumentError),  # type: ignore[arg-type]
    ],
    ids=["transfer", "host_file", "argument"],
)
def test_the_class_follows_the_kind_not_the_words(
        cams: List[usb_cam.Camera], tmp_path: Path, monkeypatch: pytest.MonkeyPatch,
        op: Callable[..., Any], error: type) -> None:
    """Reworded reasons leave every exception its class: the kind decides."""
    cams[0].fault(usb_cam.Fault.SILENT, after=0) if error is usb_cam.TransferError else None
    monkeypatch.setattr(usb_cam.raw, "last_error", lambda: "words that name no kind at all")
    with pytest.raises(error) as caught:
        op(cams[0], tmp_path)
    assert caught.value.message == "words that name no kind at all"
    assert not hasattr(usb_cam.errors, "kind_of")


def test_every_code_has_its_class() -> None:
    classes = {usb_cam.errors.class_for(code) for code in range(-7, 0)}
    assert classes == {usb_cam.NoCameraError, usb_cam.HostFileError, usb_cam.ArgumentError,
                       usb_cam.TransferError, usb_cam.RefusedError, usb_cam.CancelledError,
                       usb_cam.BusyError}
    assert usb_cam.errors.class_for(-99) is usb_cam.CameraError
    error = usb_cam.TransferError("slot 1: x timed out", function="usb_cam_set_capture", result=-2)
    assert (error.code, error.result) == (usb_cam.raw.E_TRANSFER, -2)
    assert str(error) == "usb_cam_set_capture: slot 1: x timed out (result -2)"


def test_python_side_failures_are_the_promised_classes(lib: usb_cam.Library,
                                                       cams: List[usb_cam.Camera],
                                                       tmp_path: Path) -> None:
    with pytest.raises(usb_cam.ArgumentError, match="slot 9: slots are 1 to 5") as bad_slot:
        lib.camera(9)
    assert isinstance(bad_slot.value, ValueError)
    (tmp_path / "a-file").write_text("in the way")
    with pytest.raises(usb_cam.HostFileError) as no_folder:
        cams[0].download(tmp_path / "a-file" / "below")
    # Found before the library was called: it carries no library result.
    assert no_folder.value.result is None
    assert "(result" not in str(no_folder.value)
