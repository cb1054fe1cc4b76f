"""usb_cam.raw: one function per export of include/usb_cam.h, each called once here against
three virtual cameras, and the header's sizes and codes."""

from __future__ import annotations

import inspect
import re
import time
from ctypes import POINTER, c_char_p, c_int, c_longlong, c_ubyte, c_void_p
from pathlib import Path
from typing import Any, Callable, Dict, List, Tuple

import pytest

from conftest import CHUNK, header_exports, header_macros, header_text, write_firmware
from usb_cam import raw


def raw_name(export: str) -> str:
    return export[len("usb_cam_"):]


def test_every_export_has_a_typed_raw_function() -> None:
    exports = header_exports()
    assert len(exports) >= 40
    assert list(raw.EXPORTS) == exports
    for export in exports:
        fn = getattr(raw, raw_name(export), None)
        assert callable(fn), f"usb_cam.raw has no function for {export}"
        assert export in (fn.__doc__ or ""), f"raw.{raw_name(export)} does not name {export}"
        assert "return" in fn.__annotations__, f"raw.{raw_name(export)} has no result type"
        assert all(p.name in fn.__annotations__
                   for p in inspect.signature(fn).parameters.values())


# The ctypes type of each C type the header's exports and callbacks use. A type the header starts
# to use is added here, once, with the type the prototypes must give it.
CTYPES: Dict[str, Any] = {
    "void": None,
    "int": c_int,
    "long long": c_longlong,
    "usb_cam_int64": c_longlong,
    "int*": POINTER(c_int),
    "const int*": POINTER(c_int),
    "usb_cam_int64*": POINTER(c_longlong),
    "char*": c_char_p,
    "const char*": c_char_p,
    "unsigned char*": POINTER(c_ubyte),
    "const unsigned char*": POINTER(c_ubyte),
    "void*": c_void_p,
    "usb_cam_log_fn": "log_fn",
    "usb_cam_progress_fn": "progress_fn",
    "usb_cam_device_report*": POINTER(raw.DeviceReport),
}


def c_type(decl: str) -> str:
    """A parameter or result as its bare type: "const char* dir" gives "const char*"."""
    decl = re.sub(r"\s*\*\s*", "* ", decl.strip()).strip()
    words = decl.split()
    if len(words) > 1 and re.fullmatch(r"[A-Za-z_]\w*", words[-1]) and words[-1] not in (
            "int", "char", "long", "void"):
        words = words[:-1]  # the parameter's name
    return " ".join(words).replace("* ", "*").replace(" *", "*")


def ctype_of(decl: str, where: str) -> Any:
    t = c_type(decl)
    assert t in CTYPES, f"{where}: no ctypes type for C type '{t}' (add it to CTYPES)"
    return CTYPES[t]


def header_signatures(pattern: str) -> Dict[str, Tuple[Any, List[Any]]]:
    """name -> (result type, argument types) as ctypes, for each declaration the pattern finds
    (its groups: result type, name, parameters)."""
    found = {}
    for result, name, params in re.findall(pattern, header_text(), re.MULTILINE):
        args = [] if params.strip() in ("", "void") else params.split(",")
        found[name] = (ctype_of(result, name), [ctype_of(a, name) for a in args])
    return found


# A prototype of the wrong types still passes most calls on x86-64, where every argument travels in
# a register of its own, and breaks on 32-bit Windows (a long long takes two stack slots) or where a
# pointer is narrowed: so each export's result and arguments, and each callback's, are compared
# with the header's declaration, and an export added to the header without its prototype fails.
def test_every_prototype_has_the_header_s_types() -> None:
    exports = header_signatures(r"^USB_CAM_API (.+?) USB_CAM_CALL (usb_cam_\w+)\((.*)\);")
    assert len(exports) == len(header_exports())
    assert raw._PROTOTYPES.keys() == exports.keys()
    for name, (result, args) in exports.items():
        declared = raw._PROTOTYPES[name]
        assert declared[0] == result, f"{name}: result {declared[0]}, the header's {result}"
        assert declared[1] == args, f"{name}: arguments {declared[1]}, the header's {args}"
    callbacks = header_signatures(
        r"^typedef (\w+)\s*\(USB_CAM_CALL\s*\*\s*(usb_cam_\w+_fn)\)\((.*)\);")
    assert set(callbacks) == {"usb_cam_log_fn", "usb_cam_progress_fn"}
    for name, signature in callbacks.items():
        assert raw._CALLBACKS[CTYPES[name]] == signature, name


def test_every_export_is_declared_in_the_loaded_library() -> None:
    lib = raw.library()
    for export in header_exports():
        assert getattr(lib, export).argtypes is not None, f"{export} is not declared"


def test_sizes_and_codes_are_the_header_s() -> None:
    macros = header_macros()
    assert {"USB_CAM_NAME_SIZE", "USB_CAM_E_BUSY", "USB_CAM_VIRTUAL_SLOW"} <= set(macros)
    for name, value in macros.items():
        assert getattr(raw, name[len("USB_CAM_"):]) == value, name


def every_export_once(tmp_path: Path) -> Dict[str, Callable[[], Any]]:
    """A call of each export with what it should give, in an order that makes sense on three
    fresh virtual cameras (slot 1 is used throughout). Each entry returns what it checked."""
    fw = write_firmware(tmp_path / "fw.bin", "2.1.3")
    lines: List[str] = []
    progress: List[int] = []

    def expect(value: Any, wanted: Any) -> Any:
        assert value == wanted
        return value

    def package() -> Any:
        rc, pkg = raw.get_img_package(1)
        assert rc > 0 and len(pkg) == raw.PACKAGE_HEADER_SIZE + rc
        assert pkg[:4] == b"\xcb\xcb\xcb\xcb" and pkg[raw.PACKAGE_HEADER_SIZE:][:2] == b"\xff\xd8"
        return pkg

    def header() -> Any:
        rc, pkg = raw.get_img_package(1)
        return expect(raw.parse_img_header(pkg), (rc, 156, rc, "PIC_000003.JPG"))

    def data() -> Any:
        rc, img, name = raw.get_img_data(1)
        assert rc == len(img) > 0 and img[:2] == b"\xff\xd8"
        return expect(name, "100-0004.JPG")

    def file() -> Any:
        (tmp_path / "img").mkdir()
        rc, name = raw.get_img_file(1, tmp_path / "img")
        written = tmp_path / "img" / "100IMAGE" / name
        assert rc == written.stat().st_size + 156
        return expect(name, "PIC_0001.JPG")

    def log_file() -> Any:
        expect(raw.get_log_file(1, tmp_path / "cam.log"), 0)
        assert "UCAM-S200 boot, firmware 2.1.0" in (tmp_path / "cam.log").read_text()

    def frame() -> Any:
        rc, bmp = raw.get_liveview_frame(1)
        assert rc == 0 and bmp[:2] == b"BM" and len(bmp) == 54 + 320 * 240 * 3

    def push() -> Any:
        rc = raw.push_file(1, None, fw, lambda done, total: progress.append(done))
        assert progress == [0, CHUNK, 2 * CHUNK, 3 * CHUNK, 4 * CHUNK, fw.stat().st_size]
        return expect(rc, raw.OK)

    def log_callback() -> Any:
        expect(raw.set_log_callback(lambda level, text: lines.append(text)), raw.OK)
        raw.set_debug_level(2)
        raw.scan_devices()
        raw.set_debug_level(0)
        expect(raw.set_log_callback(None), raw.OK)
        assert "dev_list_cnt: 3\n" in lines

    def error_text() -> Any:
        raw.set_capture(4)
        return expect(raw.last_error(), "slot 4: no camera (not found by the last scan)")

    return {
        "usb_cam_get_version": lambda: expect(raw.get_version() > 0, True),
        "usb_cam_use_virtual_cameras": lambda: expect(raw.use_virtual_cameras(3, None), raw.OK),
        "usb_cam_func_init": lambda: expect(raw.func_init(), 0),
        "usb_cam_set_debug_level": lambda: expect(raw.set_debug_level(0), 0),
        "usb_cam_scan_devices": lambda: expect(raw.scan_devices(), (3, [1, 2, 3, 0, 0])),
        "usb_cam_set_log_callback": log_callback,
        "usb_cam_last_error": error_text,
        "usb_cam_last_error_code": lambda: expect((raw.set_capture(4), raw.last_error_code()),
                                                  (-99, raw.E_NO_CAMERA)),
        "usb_cam_get_img_cnt": lambda: expect(raw.get_img_cnt(1), (0, 3)),
        "usb_cam_set_capture": lambda: expect((raw.set_capture(1), raw.get_img_cnt(1)),
                                              (0, (0, 4))),
        "usb_cam_get_free_pic_cnt": lambda: expect(raw.get_free_pic_cnt(1), (0, 1996)),
        "usb_cam_get_img_ready": lambda: expect(raw.get_img_ready(1), (0, 1)),
        "usb_cam_get_cam_type": lambda: expect(raw.get_cam_type(1), (0, 1)),
        "usb_cam_get_msh_cnt": lambda: expect(raw.get_msh_cnt(1), (0, 0)),
        "usb_cam_get_exposure_param": lambda: expect(raw.get_exposure_param(1), (0, 4000, 100)),
        "usb_cam_set_exposure_param": lambda: expect(
            (raw.set_exposure_param(1, 5000, 200), raw.get_exposure_param(1)), (0, (0, 5000, 200))),
        "usb_cam_get_dev_ver": lambda: expect(raw.get_dev_ver(1), (0, "2.1.0")),
        "usb_cam_get_model": lambda: expect(raw.get_model(1), (0, "UCAM-S200")),
        "usb_cam_get_img_file": file,
        "usb_cam_get_img_package": package,
        "usb_cam_parse_img_header": header,
        "usb_cam_get_img_data": data,
        "usb_cam_get_img_dir_info": lambda: expect(raw.get_img_dir_info(1),
                                                   (0, 1, [100 << 16 | 4])),
        "usb_cam_get_log_file": log_file,
        "usb_cam_get_liveview_frame": frame,
        "usb_cam_check_upgrade": lambda: expect(raw.check_upgrade(1, None, fw), 1),
        "usb_cam_push_file": push,
        "usb_cam_system_upgrade": lambda: expect(raw.system_upgrade(1, fw.parent, fw.name), 0),
        "usb_cam_set_format_card": lambda: expect(
            (raw.set_format_card(2), raw.get_img_cnt(2)), (0, (0, 0))),
        "usb_cam_set_prepare_img": lambda: expect(raw.set_prepare_img(1, 1, 2, 3), 0),
        "usb_cam_set_clean_img_idx_cnt": lambda: expect(
            (raw.set_clean_img_idx_cnt(1, 1, 2), raw.get_img_cnt(1)), (0, (0, 2))),
        "usb_cam_set_clean_img": lambda: expect((raw.set_clean_img(1, 1), raw.get_img_cnt(1)),
                                                (0, (0, 1))),
        "usb_cam_set_clean_img_all": lambda: expect(
            (raw.set_clean_img_all(1), raw.get_img_cnt(1)), (0, (0, 0))),
        "usb_cam_set_host_link": lambda: expect(raw.set_host_link(1, 1), 0),
        "usb_cam_set_msh_param": lambda: expect(raw.set_msh_param(1, 2), 0),
        "usb_cam_set_msh_save": lambda: expect(raw.set_msh_save(1, 3), 0),
        "usb_cam_set_msh_cnt": lambda: expect(raw.set_msh_cnt(1, 4), 0),
        "usb_cam_virtual_fault": lambda: expect(
            (raw.virtual_fault(3, raw.VIRTUAL_UNPLUG, 0), raw.set_capture(3)), (raw.OK, -99)),
        "usb_cam_capture_slots": lambda: expect(
            (raw.capture_slots([2, 1])[:2], raw.capture_slots([1, 1])[0]),
            ((2, [0, 0]), raw.E_ARGUMENT)),
        "usb_cam_capture_slots_at": lambda: expect(
            (raw.capture_slots_at([2], time.time_ns() // 1000 + 20000)[:2],
             raw.capture_slots_at([1], time.time_ns() // 1000 + 61 * 10**6)[0]),
            ((1, [0]), raw.E_ARGUMENT)),
        "usb_cam_set_concurrency": lambda: expect(raw.set_concurrency(raw.PER_CAMERA),
                                                  raw.E_BUSY),
        "usb_cam_set_virtual_link_rate": lambda: expect(raw.set_virtual_link_rate(40),
                                                        raw.E_BUSY),
        "usb_cam_probe_devices": lambda: expect(
            [(r["slot"], r["open_result"], r["claim_result"], r["sn_result"], r["sn"],
              r["version"]) for r in raw.probe_devices(4, 500)[2][:2]],
            [(s, 0, 0, raw.OK, s, raw.get_dev_ver(s)[1]) for s in (1, 2)]),
        "usb_cam_set_reboot": lambda: expect(raw.set_reboot(2), 0),
        "usb_cam_set_shut_down": lambda: expect(raw.set_shut_down(2), 0),
        "usb_cam_func_exit": lambda: expect((raw.func_exit(), raw.set_capture(1)), (None, -99)),
    }


def test_raw_calls_every_export_once(tmp_path: Path) -> None:
    calls = every_export_once(tmp_path)
    assert sorted(calls) == sorted(header_exports()), "an export without a call in this test"
    try:
        for export, call in calls.items():
            try:
                call()
            except AssertionError as exc:
                raise AssertionError(f"{export}: {exc}") from exc
    finally:
        raw.set_log_callback(None)
        raw.func_exit()
        raw.use_virtual_cameras(0, None)


def test_text_results_of_a_missing_camera_are_empty() -> None:
    assert raw.get_model(5) == (-99, "")
    assert raw.get_img_data(5) == (-1, b"", "")
    assert raw.get_liveview_frame(5) == (0, b"")


def test_a_short_header_is_padded_not_overread() -> None:
    magic_and_size = b"\xcb" * 4 + bytes(12) + (4321).to_bytes(4, "little")
    assert raw.parse_img_header(magic_and_size)[:3] == (4321, 156, 4321)
    assert raw.parse_img_header(b"\xcb\xcb\xcb")[0] == 0
    with pytest.raises(TypeError):
        raw.parse_img_header(None)  # type: ignore[arg-type]
