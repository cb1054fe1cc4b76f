"""One typed Python function per export of the usb_cam C library.

Each function is named after its export without the ``usb_cam_`` prefix
(``usb_cam_get_img_cnt`` is :func:`get_img_cnt`) and returns exactly what the export returns,
with its output arguments appended: buffers of the sizes ``include/usb_cam.h`` documents are
allocated here, and what the library wrote into them comes back as ``int``, ``str`` or
``bytes``. Nothing is checked: the results are the export's own codes, documented in
``include/usb_cam.h``, and the only exception raised is one a progress callback of
:func:`push_file` raised, once the push stopped. Strings handed to the library are host paths
and names (encoded as the file system expects); strings coming back are decoded as UTF-8,
undecodable bytes replaced.

The high-level :class:`usb_cam.Library` and :class:`usb_cam.Camera` are built on this module.
"""

from __future__ import annotations

import ctypes
import os
import sys
import threading
from ctypes import POINTER, byref, c_char_p, c_int, c_longlong, c_ubyte, c_void_p
from typing import Any, Callable, Dict, List, Optional, Tuple, Union

from . import _loader

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
LogFunction = Callable[[int, str], None]
ProgressFunction = Callable[[int, int], Any]

# Buffer sizes callers provide (include/usb_cam.h).
DATA_CAPACITY = 0x1C00000
BMP_CAPACITY = 921654
NAME_SIZE = 64
PACKAGE_HEADER_SIZE = 156
FW_HEADER_SIZE = 1220
DIR_MAX_ENTRIES = 655360
# A push goes out in chunks of this many bytes (the last one shorter).
PUSH_CHUNK = 16384

# Result codes of get_version and the exports declared after it.
OK = 0
E_NO_CAMERA = -1
E_HOST_FILE = -2
E_ARGUMENT = -3
E_TRANSFER = -4
E_REFUSED = -5
E_CANCELLED = -6
E_BUSY = -7

# Faults of a virtual camera (virtual_fault).
VIRTUAL_CLEAR = 0
VIRTUAL_UNPLUG = 1
VIRTUAL_SILENT = 2
VIRTUAL_REFUSE_PUSH = 3
VIRTUAL_SLOW = 4
VIRTUAL_BUTTON = 5

# Concurrency modes (set_concurrency).
SERIAL = 0
PER_CAMERA = 1
# usb_cam_device_report (probe_devices): a step not tried, and the room for the reason.
PROBE_NOT_TRIED = 100
PROBE_REASON_SIZE = 256

SLOT_COUNT = 5
# The length of the last-error text the library keeps (511 characters and a zero).
LAST_ERROR_SIZE = 512



class DeviceReport(ctypes.Structure):
    """usb_cam_device_report: one device of vendor 0x2A2A as probe_devices describes it."""

    _fields_ = [
        ("bus", c_int),
        ("address", c_int),
        ("port_path", ctypes.c_char * NAME_SIZE),
        ("speed_kbps", c_int),
        ("vendor", c_int),
        ("product", c_int),
        ("slot", c_int),
        ("open_result", c_int),
        ("configuration", c_int),
        ("kernel_driver", c_int),
        ("detach_result", c_int),
        ("claim_result", c_int),
        ("sn_result", c_int),
        ("sn", c_int),
        ("version_result", c_int),
        ("version", ctypes.c_char * NAME_SIZE),
        ("reason", ctypes.c_char * PROBE_REASON_SIZE),
    ]

    def as_dict(self) -> Dict[str, Any]:
        """The report's fields, the texts decoded."""
        out: Dict[str, Any] = {}
        for name, _ in self._fields_:
            value = getattr(self, name)
            out[name] = value.decode("utf-8", "replace") if isinstance(value, bytes) else value
        return out


_int_p = POINTER(c_int)
_ubyte_p = POINTER(c_ubyte)

# Every export: its result type and argument types. The callback types are filled in at load,
# once the platform's calling convention is known. tests/test_raw.py checks each line against the
# export's declaration in include/usb_cam.h.
_PROTOTYPES: Dict[str, Tuple[Any, List[Any]]] = {
    "usb_cam_func_init": (c_int, []),
    "usb_cam_func_exit": (None, []),
    "usb_cam_set_debug_level": (c_int, [c_int]),
    "usb_cam_scan_devices": (c_int, [_int_p]),
    "usb_cam_set_capture": (c_int, [c_int]),
    "usb_cam_set_exposure_param": (c_int, [c_int, c_int, c_int]),
    "usb_cam_set_format_card": (c_int, [c_int]),
    "usb_cam_set_shut_down": (c_int, [c_int]),
    "usb_cam_set_reboot": (c_int, [c_int]),
    "usb_cam_set_prepare_img": (c_int, [c_int, c_int, c_int, c_int]),
    "usb_cam_set_clean_img_all": (c_int, [c_int]),
    "usb_cam_set_clean_img": (c_int, [c_int, c_int]),
    "usb_cam_set_clean_img_idx_cnt": (c_int, [c_int, c_int, c_int]),
    "usb_cam_set_host_link": (c_int, [c_int, c_int]),
    "usb_cam_set_msh_param": (c_int, [c_int, c_int]),
    "usb_cam_set_msh_save": (c_int, [c_int, c_int]),
    "usb_cam_set_msh_cnt": (c_int, [c_int, c_int]),
    "usb_cam_get_img_cnt": (c_int, [c_int, _int_p]),
    "usb_cam_get_free_pic_cnt": (c_int, [c_int, _int_p]),
    "usb_cam_get_img_ready": (c_int, [c_int, _int_p]),
    "usb_cam_get_cam_type": (c_int, [c_int, _int_p]),
    "usb_cam_get_msh_cnt": (c_int, [c_int, _int_p]),
    "usb_cam_get_exposure_param": (c_int, [c_int, _int_p, _int_p]),
    "usb_cam_get_dev_ver": (c_int, [c_int, c_char_p]),
    "usb_cam_get_model": (c_int, [c_int, c_char_p]),
    "usb_cam_get_img_package": (c_int, [c_int, _ubyte_p]),
    "usb_cam_get_img_data": (c_int, [c_int, _ubyte_p, _int_p, c_char_p]),
    "usb_cam_get_img_file": (c_int, [c_int, c_char_p, c_char_p]),
    "usb_cam_parse_img_header": (c_int, [_ubyte_p, _int_p, _int_p, c_char_p]),
    "usb_cam_get_img_dir_info": (c_int, [c_int, _int_p, _int_p]),
    "usb_cam_get_log_file": (c_int, [c_int, c_char_p]),
    "usb_cam_get_liveview_frame": (c_int, [c_int, _ubyte_p, _int_p]),
    "usb_cam_check_upgrade": (c_int, [c_int, c_char_p, c_char_p]),
    "usb_cam_system_upgrade": (c_int, [c_int, c_char_p, c_char_p]),
    "usb_cam_get_version": (c_int, []),
    "usb_cam_set_log_callback": (c_int, ["log_fn", c_void_p]),
    "usb_cam_last_error": (c_int, [c_char_p, c_int]),
    "usb_cam_push_file": (c_int, [c_int, c_char_p, c_char_p, "progress_fn", c_void_p]),
    "usb_cam_use_virtual_cameras": (c_int, [c_int, c_char_p]),
    "usb_cam_virtual_fault": (c_int, [c_int, c_int, c_int]),
    "usb_cam_last_error_code": (c_int, []),
    "usb_cam_set_concurrency": (c_int, [c_int]),
    "usb_cam_capture_slots": (c_int, [_int_p, c_int, _int_p, POINTER(c_longlong)]),
    "usb_cam_capture_slots_at": (c_int, [_int_p, c_int, _int_p, POINTER(c_longlong), c_longlong]),
    "usb_cam_set_virtual_link_rate": (c_int, [c_int]),
    "usb_cam_probe_devices": (c_int, [c_char_p, POINTER(DeviceReport), c_int, c_int]),
}

# The callback types the prototypes name: usb_cam_log_fn and usb_cam_progress_fn, as result type
# and argument types.
_CALLBACKS: Dict[str, Tuple[Any, List[Any]]] = {
    "log_fn": (None, [c_void_p, c_int, c_char_p]),
    "progress_fn": (c_int, [c_void_p, c_longlong, c_longlong]),
}

#: The exports this module declares, in the order of include/usb_cam.h.
EXPORTS: Tuple[str, ...] = tuple(_PROTOTYPES)

_state_lock = threading.Lock()
_declared: Optional[Any] = None
_callback_types: Dict[str, Any] = {}
# The C log callback the library holds (made once, never released) and the Python function it
# hands each line to.
_log_thunk: Optional[Any] = None
_log_target: Optional[LogFunction] = None


def library() -> Any:
    """The loaded library with every export declared (loaded on first use; see
    :mod:`usb_cam._loader` for where it is looked for)."""
    global _declared
    if _declared is not None:
        return _declared
    lib = _loader.library()
    with _state_lock:
        if _declared is None:
            factory = _loader.callback_factory()
            for kind, (restype, argtypes) in _CALLBACKS.items():
                _callback_types[kind] = factory(restype, *argtypes)
            for name, (restype, argtypes) in _PROTOTYPES.items():
                fn = getattr(lib, name)
                fn.restype = restype
                fn.argtypes = [_callback_types.get(a, a) if isinstance(a, str) else a
                               for a in argtypes]
            _declared = lib
    return _declared


def encode_path(path: Optional[PathLike]) -> Optional[bytes]:
    """A host path or name as the library's C strings take it (None stays None): the file
    system's encoding, the ANSI code page on Windows."""
    if path is None:
        return None
    if isinstance(path, bytes):
        return path
    text = os.fspath(path)
    if isinstance(text, bytes):
        return text
    if sys.platform == "win32":
        return text.encode("mbcs")
    return os.fsencode(text)


def _text(buffer: Any) -> str:
    return bytes(buffer.value).decode("utf-8", "replace")


# Lifecycle and diagnostics


def func_init() -> int:
    """usb_cam_func_init: creates the USB context and the working buffers. 0 ok; -1, -3, -4 a
    buffer could not be allocated; -2 the USB context could not be created."""
    return int(library().usb_cam_func_init())


def func_exit() -> None:
    """usb_cam_func_exit: releases what init created and forgets the cameras of the last
    scan."""
    library().usb_cam_func_exit()


def set_debug_level(level: int) -> int:
    """usb_cam_set_debug_level: 0 or less silent, 1 errors, 2 progress, 3 detail; returns
    it."""
    return int(library().usb_cam_set_debug_level(level))


# Discovery


def scan_devices() -> Tuple[int, List[int]]:
    """usb_cam_scan_devices: (how many cameras were recorded, the five slot entries: the slot
    numbers in ascending order followed by zeros)."""
    slots = (c_int * SLOT_COUNT)()
    n = library().usb_cam_scan_devices(slots)
    return int(n), list(slots)


# Control: each returns 0 answered, -1 not sent, -2 no answer, -99 no camera for the slot.


def set_capture(slot: int) -> int:
    """usb_cam_set_capture: sends capture."""
    return int(library().usb_cam_set_capture(slot))


def set_exposure_param(slot: int, exposure_1: int, exposure_2: int) -> int:
    """usb_cam_set_exposure_param: sends exposure 1 then exposure 2. Always 0."""
    return int(library().usb_cam_set_exposure_param(slot, exposure_1, exposure_2))


def set_format_card(slot: int) -> int:
    """usb_cam_set_format_card: sends format card."""
    return int(library().usb_cam_set_format_card(slot))


def set_shut_down(slot: int) -> int:
    """usb_cam_set_shut_down: sends shut down. Always 0."""
    return int(library().usb_cam_set_shut_down(slot))


def set_reboot(slot: int) -> int:
    """usb_cam_set_reboot: sends reboot. Always 0."""
    return int(library().usb_cam_set_reboot(slot))


def set_prepare_img(slot: int, value: int, num_1: int, num_2: int) -> int:
    """usb_cam_set_prepare_img: sends code 26 with value, then code 16 with value, num_1 and
    num_2; the result of the second exchange."""
    return int(library().usb_cam_set_prepare_img(slot, value, num_1, num_2))


def set_clean_img_all(slot: int) -> int:
    """usb_cam_set_clean_img_all: sends clean (all images)."""
    return int(library().usb_cam_set_clean_img_all(slot))


def set_clean_img(slot: int, value: int) -> int:
    """usb_cam_set_clean_img: sends clean with value."""
    return int(library().usb_cam_set_clean_img(slot, value))


def set_clean_img_idx_cnt(slot: int, idx: int, cnt: int) -> int:
    """usb_cam_set_clean_img_idx_cnt: sends clean with an index and a count."""
    return int(library().usb_cam_set_clean_img_idx_cnt(slot, idx, cnt))


def set_host_link(slot: int, value: int) -> int:
    """usb_cam_set_host_link: sends host link with value."""
    return int(library().usb_cam_set_host_link(slot, value))


def set_msh_param(slot: int, value: int) -> int:
    """usb_cam_set_msh_param: sends msh param with value."""
    return int(library().usb_cam_set_msh_param(slot, value))


def set_msh_save(slot: int, value: int) -> int:
    """usb_cam_set_msh_save: sends msh save with value."""
    return int(library().usb_cam_set_msh_save(slot, value))


def set_msh_cnt(slot: int, value: int) -> int:
    """usb_cam_set_msh_cnt: sends msh count with value."""
    return int(library().usb_cam_set_msh_cnt(slot, value))


# Status: (result as for control, the value: the camera's answer on success, else `value`).


def _get_number(name: str, slot: int, value: int) -> Tuple[int, int]:
    v = c_int(value)
    rc = getattr(library(), name)(slot, byref(v))
    return int(rc), v.value


def get_img_cnt(slot: int, value: int = 0) -> Tuple[int, int]:
    """usb_cam_get_img_cnt: (result, the number of stored images)."""
    return _get_number("usb_cam_get_img_cnt", slot, value)


def get_free_pic_cnt(slot: int, value: int = 0) -> Tuple[int, int]:
    """usb_cam_get_free_pic_cnt: (result, the number of free pictures)."""
    return _get_number("usb_cam_get_free_pic_cnt", slot, value)


def get_img_ready(slot: int, value: int = 0) -> Tuple[int, int]:
    """usb_cam_get_img_ready: (result, whether an image is ready)."""
    return _get_number("usb_cam_get_img_ready", slot, value)


def get_cam_type(slot: int, value: int = 0) -> Tuple[int, int]:
    """usb_cam_get_cam_type: (result, the camera's function number)."""
    return _get_number("usb_cam_get_cam_type", slot, value)


def get_msh_cnt(slot: int, value: int = 0) -> Tuple[int, int]:
    """usb_cam_get_msh_cnt: (result, the msh count)."""
    return _get_number("usb_cam_get_msh_cnt", slot, value)


def get_exposure_param(slot: int, exposure_1: int = 0, exposure_2: int = 0) -> Tuple[int, int, int]:
    """usb_cam_get_exposure_param: (always 0, exposure 1, exposure 2); an output keeps the value
    given when its read failed."""
    e1, e2 = c_int(exposure_1), c_int(exposure_2)
    rc = library().usb_cam_get_exposure_param(slot, byref(e1), byref(e2))
    return int(rc), e1.value, e2.value


def get_dev_ver(slot: int) -> Tuple[int, str]:
    """usb_cam_get_dev_ver: (result, the firmware version; "" on failure)."""
    ver = ctypes.create_string_buffer(NAME_SIZE)
    rc = library().usb_cam_get_dev_ver(slot, ver)
    return int(rc), _text(ver)


def get_model(slot: int) -> Tuple[int, str]:
    """usb_cam_get_model: (result, the model string; "" on failure)."""
    model = ctypes.create_string_buffer(NAME_SIZE)
    rc = library().usb_cam_get_model(slot, model)
    return int(rc), _text(model)


# Images


def get_img_package(slot: int) -> Tuple[int, bytes]:
    """usb_cam_get_img_package: (the image size, 0 nothing usable, -1 no camera; the package:
    its 156-byte header and the image, b"" unless the size is positive)."""
    pkg = (c_ubyte * DATA_CAPACITY)()
    rc = int(library().usb_cam_get_img_package(slot, pkg))
    return rc, bytes(memoryview(pkg)[: PACKAGE_HEADER_SIZE + rc]) if rc > 0 else b""


def get_img_data(slot: int) -> Tuple[int, bytes, str]:
    """usb_cam_get_img_data: (the image size, 0 nothing usable, -1 no camera; the image bytes;
    the camera's short name for it, such as "100-0001.JPG")."""
    data = (c_ubyte * DATA_CAPACITY)()
    size = c_int(0)
    name = ctypes.create_string_buffer(NAME_SIZE)
    rc = int(library().usb_cam_get_img_data(slot, data, byref(size), name))
    count = max(0, min(size.value, DATA_CAPACITY))
    return rc, bytes(memoryview(data)[:count]), _text(name)


def get_img_file(slot: int, dir: Optional[PathLike]) -> Tuple[int, str]:
    """usb_cam_get_img_file: writes the next image under dir/<sub-directory>/. (The announced
    package length when written; 0 nothing written; -1 no camera; -2 not sent; -3 no usable
    answer; the file name written, "" on failure.)"""
    name = ctypes.create_string_buffer(NAME_SIZE)
    rc = library().usb_cam_get_img_file(slot, encode_path(dir), name)
    return int(rc), _text(name)


def parse_img_header(pkg: bytes) -> Tuple[int, int, int, str]:
    """usb_cam_parse_img_header: reads the first 156 bytes of pkg (a shorter pkg is padded
    with zeros). (The image size, 0 for a wrong magic; the header size; the image size; the
    header name, such as "PIC_000001.JPG".)"""
    header = (c_ubyte * PACKAGE_HEADER_SIZE).from_buffer_copy(
        bytes(pkg[:PACKAGE_HEADER_SIZE]).ljust(PACKAGE_HEADER_SIZE, b"\0"))
    hdr_size, img_size = c_int(0), c_int(0)
    name = ctypes.create_string_buffer(NAME_SIZE)
    rc = library().usb_cam_parse_img_header(header, byref(hdr_size), byref(img_size), name)
    return int(rc), hdr_size.value, img_size.value, _text(name)


def get_img_dir_info(slot: int, items: bool = True) -> Tuple[int, int, List[int]]:
    """usb_cam_get_img_dir_info: (0 listed, -1 no entries or a page missing, -11 the camera's
    version is too long; the entry count; the entries received, sorted). With items=False only
    the count is read."""
    count = c_int(0)
    entries = (c_int * DIR_MAX_ENTRIES)() if items else None
    rc = library().usb_cam_get_img_dir_info(slot, byref(count), entries)
    n = max(0, min(count.value, DIR_MAX_ENTRIES))
    return int(rc), count.value, list(entries[:n]) if entries is not None else []


def get_log_file(slot: int, path: Optional[PathLike]) -> int:
    """usb_cam_get_log_file: saves the camera's log to path. 0 written; -1 no camera; -3 the
    file could not be written; -4 no log data arrived."""
    return int(library().usb_cam_get_log_file(slot, encode_path(path)))


# Live view


def get_liveview_frame(slot: int) -> Tuple[int, bytes]:
    """usb_cam_get_liveview_frame: (0, or -1 a working buffer is missing; the frame as a
    complete 24-bit bottom-up BMP, b"" when no frame came)."""
    bmp = (c_ubyte * BMP_CAPACITY)()
    length = c_int(0)
    rc = library().usb_cam_get_liveview_frame(slot, bmp, byref(length))
    n = max(0, min(length.value, BMP_CAPACITY))
    return int(rc), bytes(memoryview(bmp)[:n])


# Firmware


def check_upgrade(slot: int, dir: Optional[PathLike], name: PathLike) -> int:
    """usb_cam_check_upgrade: 1 the file dir/name suits the camera and is newer, -1 suits and
    is older, 0 otherwise (unsuitable, the same version, unreadable, camera not reached)."""
    return int(library().usb_cam_check_upgrade(slot, encode_path(dir), encode_path(name)))


def system_upgrade(slot: int, dir: Optional[PathLike], name: PathLike) -> int:
    """usb_cam_system_upgrade: pushes dir/name to the camera. 0 the transfer ran (its outcome
    shows in the log); -1 no camera, or no name."""
    return int(library().usb_cam_system_upgrade(slot, encode_path(dir), encode_path(name)))


# Host integration


def get_version() -> int:
    """usb_cam_get_version: major * 10000 + minor * 100 + patch."""
    return int(library().usb_cam_get_version())


def _log_trampoline(_user: Any, level: int, text: Optional[bytes]) -> None:
    target = _log_target
    if target is None:
        return
    try:
        target(level, (text or b"").decode("utf-8", "replace"))
    except BaseException:  # nothing may unwind through the library
        pass


def set_log_callback(fn: Optional[LogFunction]) -> int:
    """usb_cam_set_log_callback: from the next log line on, fn(level, text) receives every line
    the debug level lets through (text as printed, its own line end included); None restores
    standard output. The library holds one C callback of this module's, which lives as long as
    the process, so a line being delivered on another thread while fn is replaced never calls
    freed code. An exception fn raises is dropped: the library's call goes on."""
    global _log_target, _log_thunk
    lib = library()
    with _state_lock:
        if _log_thunk is None:
            _log_thunk = _callback_types["log_fn"](_log_trampoline)
        _log_target = fn
        c_fn = _log_thunk if fn is not None else _callback_types["log_fn"]()  # () is NULL
        return int(lib.usb_cam_set_log_callback(c_fn, None))


def last_error() -> str:
    """usb_cam_last_error: this thread's reason for its most recent failed call, "" when it
    succeeded."""
    lib = library()
    text = ctypes.create_string_buffer(LAST_ERROR_SIZE)
    length = lib.usb_cam_last_error(text, LAST_ERROR_SIZE)
    if length >= LAST_ERROR_SIZE:
        text = ctypes.create_string_buffer(length + 1)
        lib.usb_cam_last_error(text, length + 1)
    return _text(text)


def last_error_code() -> int:
    """usb_cam_last_error_code: the kind of this thread's most recent failure (an ``E_*``
    value), 0 when the last call succeeded or its reason is no failure."""
    return int(library().usb_cam_last_error_code())


class _Progress:
    """Wraps a Python progress function for the library: a true result or an exception stops
    the push; the exception is kept for the caller."""

    def __init__(self, fn: ProgressFunction) -> None:
        self.fn = fn
        self.error: Optional[BaseException] = None

    def __call__(self, _user: Any, done: int, total: int) -> int:
        if self.error is not None:
            return 1
        try:
            return 1 if self.fn(int(done), int(total)) else 0
        except BaseException as exc:  # nothing may unwind through the library
            self.error = exc
            return 1


def push_file(slot: int, dir: Optional[PathLike], name: PathLike,
              progress: Optional[ProgressFunction] = None) -> int:
    """usb_cam_push_file: pushes dir/name to the camera and reports how it ended (OK or an
    E_* code). progress(done, total) is called with (0, total) first and after each
    acknowledged chunk; a true result stops the push before the next chunk, and so does an
    exception, which is then raised here once the library returned."""
    lib = library()
    wrapper = _Progress(progress) if progress is not None else None
    progress_fn = _callback_types["progress_fn"]
    c_fn = progress_fn(wrapper) if wrapper is not None else progress_fn()  # () is NULL
    rc = lib.usb_cam_push_file(slot, encode_path(dir), encode_path(name), c_fn, None)
    if wrapper is not None and wrapper.error is not None:
        raise wrapper.error
    return int(rc)


def use_virtual_cameras(count: int, dir: Optional[PathLike] = None) -> int:
    """usb_cam_use_virtual_cameras: before func_init, the next init serves `count` (1 to 5)
    virtual cameras, or real ones for 0; dir, a folder whose sub-folders 1 to 5 hold each
    camera's JPEGs. OK, E_ARGUMENT, E_BUSY while initialised."""
    return int(library().usb_cam_use_virtual_cameras(count, encode_path(dir)))


def virtual_fault(slot: int, fault: int, after: int = 0) -> int:
    """usb_cam_virtual_fault: arms a VIRTUAL_* fault on the virtual camera in slot. OK,
    E_NO_CAMERA for a slot without a virtual camera, E_ARGUMENT for an unknown fault or when
    no virtual cameras run."""
    return int(library().usb_cam_virtual_fault(slot, fault, after))


def set_concurrency(mode: int) -> int:
    """usb_cam_set_concurrency: before func_init, SERIAL (one lock for every camera) or
    PER_CAMERA (calls on different cameras run at once). OK, E_BUSY while initialised,
    E_ARGUMENT for another value."""
    return int(library().usb_cam_set_concurrency(mode))


def capture_slots(slots: List[int]) -> Tuple[int, List[int], List[int]]:
    """usb_cam_capture_slots: fires the cameras of `slots` together. Returns the number that
    answered (or E_ARGUMENT), each camera's result (what set_capture would return) and the
    microseconds from the first request's completion to each camera's (-1: not sent)."""
    n = len(slots)
    c_slots = (c_int * max(n, 1))(*slots)
    results = (c_int * max(n, 1))()
    sent = (c_longlong * max(n, 1))()
    rc = library().usb_cam_capture_slots(c_slots, n, results, sent)
    return int(rc), [int(r) for r in results[:n]], [int(t) for t in sent[:n]]


def capture_slots_at(slots: List[int], fire_at_us: int) -> Tuple[int, List[int], List[int]]:
    """usb_cam_capture_slots_at: arms the cameras of `slots` (opened and claimed) and fires them
    together at fire_at_us, microseconds since the Unix epoch on this computer's clock (at most
    60 s ahead; one already past fires at once). Returns the number that answered (or
    E_ARGUMENT), each camera's result and the microseconds from the instant to each camera's
    request's completion (-1: not sent)."""
    n = len(slots)
    c_slots = (c_int * max(n, 1))(*slots)
    results = (c_int * max(n, 1))()
    offsets = (c_longlong * max(n, 1))()
    rc = library().usb_cam_capture_slots_at(c_slots, n, results, offsets, fire_at_us)
    return int(rc), [int(r) for r in results[:n]], [int(t) for t in offsets[:n]]


def set_virtual_link_rate(mb_per_s: int) -> int:
    """usb_cam_set_virtual_link_rate: before func_init, each virtual camera's link carries at
    most mb_per_s * 10^6 bytes a second each way (0: unlimited). OK, E_ARGUMENT, E_BUSY."""
    return int(library().usb_cam_set_virtual_link_rate(mb_per_s))

def probe_devices(capacity: int = 16,
                  timeout_ms: int = 0) -> Tuple[int, str, List[Dict[str, Any]]]:
    """usb_cam_probe_devices: every USB device of vendor 0x2A2A, each taken through the steps
    of a session and asked its number and version (replies awaited timeout_ms; 0: the library's
    own time). The count of devices (E_NO_CAMERA before init), the USB stack's name and version,
    and the reports of the first `capacity` devices as dicts (DeviceReport.as_dict)."""
    stack = ctypes.create_string_buffer(NAME_SIZE)
    reports = (DeviceReport * max(capacity, 1))()
    rc = int(library().usb_cam_probe_devices(stack, reports, capacity, timeout_ms))
    return rc, _text(stack), [r.as_dict() for r in reports[:max(0, min(rc, capacity))]]
