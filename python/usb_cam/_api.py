"""The high-level interface: :class:`Library` and :class:`Camera`."""

from __future__ import annotations

import datetime
import enum
import io
import logging
import os
import threading
import weakref
from pathlib import Path
from typing import TYPE_CHECKING, Any, Callable, Dict, List, Optional, Tuple, TypeVar, Union

from . import raw
from .errors import ArgumentError, BusyError, CameraError, HostFileError, error

if TYPE_CHECKING:  # only for the type checker: neither is needed to import usb_cam
    import numpy
    import PIL.Image

    NDArray = numpy.ndarray
    PILImage = PIL.Image.Image
else:  # at run time the annotations name these, so typing.get_type_hints resolves them
    NDArray = Any
    PILImage = Any

logger = logging.getLogger("usb_cam")

# The library's log thresholds as logging levels.
_LOG_LEVELS = {1: logging.ERROR, 2: logging.INFO, 3: logging.DEBUG}

ProgressCallback = Callable[[int, int], Any]
T = TypeVar("T")


class Upgrade(enum.IntEnum):
    """What :meth:`Camera.check_upgrade` found: whether a firmware file suits the camera and
    how its version compares with the camera's."""

    NEWER = 1  #: the firmware suits the camera and is newer than its version
    OLDER = -1  #: it suits the camera and is older
    NO = 0  #: it does not suit the camera, or it is the camera's version

    __str__ = enum.Enum.__str__  # "Upgrade.NEWER", not "1"


class Fault(enum.IntEnum):
    """Faults a virtual camera can be given (:meth:`Camera.fault`)."""

    CLEAR = raw.VIRTUAL_CLEAR  #: all faults gone: an unplugged camera is plugged in again
    UNPLUG = raw.VIRTUAL_UNPLUG  #: unplugged after `after` more commands (0: at once)
    SILENT = raw.VIRTUAL_SILENT  #: stops answering after `after` more commands
    REFUSE_PUSH = raw.VIRTUAL_REFUSE_PUSH  #: acknowledges chunk `after` of the next push wrongly
    SLOW = raw.VIRTUAL_SLOW  #: every answer takes `after` milliseconds more
    BUTTON = raw.VIRTUAL_BUTTON  #: a picture taken as with its own button, after `after` more commands


def _finish() -> None:
    """Lets go of the open library: the work of Library.close, also run when an open Library
    is collected or the interpreter exits. The C library ends with the last Library that
    shares it."""
    global _open, _holders
    with _open_lock:
        if _open is None:
            return
        _holders -= 1
        if _holders > 0:
            return
        raw.func_exit()
        raw.set_log_callback(None)
        _open = None


def _route_log(level: int, text: str) -> None:
    logger.log(_LOG_LEVELS.get(level, logging.DEBUG), "%s", text.rstrip("\r\n"))


def _version_text(number: int) -> str:
    return f"{number // 10000}.{number // 100 % 100}.{number % 100}"


# One library per process: the C library's state is the process's.
_open_lock = threading.RLock()  # re-entered when a collected Library is closed while opening
_open: Optional[Tuple[Any, ...]] = None  # the settings the open C library was started with
_holders = 0  # the open Library objects that share it (a cell run again makes a second one)
_chose_virtual = False
_debug_level = 0  # the library has no call that reads its level: the last one set


_MODES = {"per_camera": raw.PER_CAMERA, "serial": raw.SERIAL}


def _check_debug(level: int) -> None:
    """The levels the command line takes too: 0 silent to 3 detail."""
    if isinstance(level, bool) or not isinstance(level, int) or not 0 <= level <= 3:
        raise ArgumentError(f"debug level {level!r}: the levels are 0 (silent) to 3 (detail)",
                            function="usb_cam_set_debug_level")


def _set_debug(level: int) -> None:
    global _debug_level
    _check_debug(level)
    _debug_level = raw.set_debug_level(level)


class Library:
    """The usb_cam library, initialised: the cameras are reached through it.

    ``Library(virtual=3)`` serves three virtual cameras inside the library (no hardware needed;
    ``virtual_dir`` names a folder whose sub-folders ``1`` to ``5`` hold each camera's JPEG
    files); ``virtual=None`` drives real cameras (or what ``USB_CAM_VIRTUAL_CAMERAS`` asks
    for). ``debug`` sets the library's log level (0 silent, 1 errors, 2 progress, 3 detail);
    its log lines go to the :mod:`logging` logger ``"usb_cam"`` (1 as ERROR, 2 as INFO, 3 as
    DEBUG) while the library is open.

    ``concurrency`` is ``"per_camera"`` (the default here) or ``"serial"``: per camera, calls
    on different cameras run at the same time, so one thread per camera pulls every camera at
    once (the GIL is released around each call); serial, one lock serialises all camera
    traffic, as the C library does by default (``usb_cam_set_concurrency``).

    Opening initialises the library (``usb_cam_func_init``); :meth:`close`, or leaving a
    ``with`` block, ends it. The C library is started once in a process: a second Library
    with the same arguments shares it (a REPL line or a notebook cell run again), and it ends
    when the last Library sharing it is closed or collected; one with other arguments raises
    :class:`BusyError` while the first is open. Every method, and every :class:`Camera` method,
    is safe from any thread.

    >>> with usb_cam.Library(virtual=3) as lib:
    ...     for cam in lib.scan():
    ...         print(cam.slot, cam.model)
    """

    def __init__(self, virtual: Optional[int] = None, virtual_dir: Optional[raw.PathLike] = None,
                 debug: Optional[int] = None, concurrency: str = "per_camera") -> None:
        global _open, _holders, _chose_virtual
        self._closed = True
        if concurrency not in _MODES:
            raise ArgumentError(f"concurrency {concurrency!r}: one of "
                                f"{', '.join(repr(m) for m in _MODES)}")
        if debug is not None:
            _check_debug(debug)  # before anything changes
        with _open_lock:
            settings = (virtual, None if virtual_dir is None else os.fspath(virtual_dir),
                        concurrency)
            if _open is not None:
                if settings != _open:
                    raise BusyError("another usb_cam.Library is open in this process with other "
                                    "settings (close it, or open each in a with block)",
                                    function="usb_cam_func_init")
                # The same settings again (a REPL line or a notebook cell run twice, while the
                # first Library is still bound): this one shares the library already started,
                # which ends when the last of them is closed or collected. Nothing in use is
                # closed under its holder.
                if debug is not None:
                    _set_debug(debug)
                self._concurrency = concurrency
                _holders += 1
                self._closed = False
                self._finalizer = weakref.finalize(self, _finish)
                return
            rc = raw.set_concurrency(_MODES[concurrency])
            if rc != raw.OK:
                raise error("usb_cam_set_concurrency", rc, rc)
            self._concurrency = concurrency
            if virtual is not None or virtual_dir is not None or _chose_virtual:
                count = 0 if virtual is None else virtual
                rc = raw.use_virtual_cameras(count, virtual_dir)
                if rc != raw.OK:
                    raise error("usb_cam_use_virtual_cameras", rc, rc)
                _chose_virtual = count != 0
            raw.set_log_callback(_route_log)
            if debug is not None:
                _set_debug(debug)
            rc = raw.func_init()
            if rc != 0:
                exc = error("usb_cam_func_init", rc, raw.E_NO_CAMERA if rc == -2 else 0)
                raw.set_log_callback(None)
                raise exc
            _open = settings
            _holders = 1
            self._closed = False
            # A Library dropped without close() is closed when it is collected, and at the
            # latest when the interpreter exits.
            self._finalizer = weakref.finalize(self, _finish)

    def close(self) -> None:
        """Ends the library (``usb_cam_func_exit``): the cameras are forgotten and the log
        goes back to standard output. Safe to call twice."""
        if self._closed:
            return
        self._closed = True
        self._finalizer()

    def __enter__(self) -> "Library":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<usb_cam.Library {self.version}{' closed' if self._closed else ''}>"

    @property
    def closed(self) -> bool:
        """Whether :meth:`close` ended this library."""
        return self._closed

    @property
    def version(self) -> str:
        """The C library's version, "major.minor.patch"."""
        return _version_text(raw.get_version())

    @property
    def version_number(self) -> int:
        """The C library's version as ``usb_cam_get_version`` gives it (major * 10000 + minor
        * 100 + patch)."""
        return raw.get_version()

    @property
    def debug(self) -> int:
        """The library's log level (as last set through this package; the library starts
        silent, at 0); setting it changes which lines reach the logger at once."""
        return _debug_level

    @debug.setter
    def debug(self, level: int) -> None:
        _set_debug(level)

    def scan(self) -> List["Camera"]:
        """Finds the cameras, sets their clocks and numbers them: the :class:`Camera` of each,
        in slot order. A camera keeps its slot across scans while it stays plugged in."""
        if self._closed:
            raise CameraError("the library is closed", function="usb_cam_scan_devices")
        n, slots = raw.scan_devices()
        return [Camera(self, slot) for slot in slots[:n]]

    @property
    def concurrency(self) -> str:
        """``"per_camera"`` or ``"serial"``, as chosen when the library was opened."""
        return self._concurrency

    def capture(self, cameras: List["Camera"],
                at: Optional[Union[float, datetime.datetime]] = None) -> List[Tuple[int, int]]:
        """Fires every camera of ``cameras`` together (``usb_cam_capture_slots``): every
        capture request goes out before any reply is awaited. For each camera, in the order
        given: its result as :meth:`Camera.capture` would meet it (0 it answered, -1 the request
        did not go out, -2 no answer, -99 no camera) and the microseconds from the first
        request's completion to its own (-1 when its request did not go out).

        With ``at`` (seconds since the Unix epoch on this computer's clock, as :func:`time.time`
        gives, or an aware :class:`datetime.datetime`) the cameras are armed first, opened and
        claimed, and fire at that instant (``usb_cam_capture_slots_at``); each offset is then
        the microseconds from the instant to the camera's request's completion. An instant
        already past fires at once and the offsets show how late. Raises
        :class:`ArgumentError` for no cameras, more than five, one named twice, or an instant
        more than 60 s ahead."""
        function = "usb_cam_capture_slots" if at is None else "usb_cam_capture_slots_at"
        if self._closed:
            raise CameraError("the library is closed", function=function)
        slots = [c.slot for c in cameras]
        if at is None:
            rc, results, sent = raw.capture_slots(slots)
        else:
            if isinstance(at, datetime.datetime):
                if at.tzinfo is None:
                    raise ArgumentError("the fire instant needs a time zone (an aware datetime)")
                at = at.timestamp()
            rc, results, sent = raw.capture_slots_at(slots, int(round(float(at) * 1e6)))
        if rc < 0:
            raise error(function, rc, rc)
        return list(zip(results, sent))

    def camera(self, slot: int) -> "Camera":
        """The camera in ``slot`` (1 to 5) as the last scan numbered it, without asking it
        anything."""
        if not 1 <= slot <= raw.SLOT_COUNT:
            raise ArgumentError(f"slot {slot}: slots are 1 to {raw.SLOT_COUNT}")
        return Camera(self, slot)

    @staticmethod
    def parse_header(package: bytes) -> Tuple[int, str]:
        """Reads the 156-byte header of an image package (as :meth:`Camera.download_package`
        returns): (the image size, the header's name for it, such as "PIC_000001.JPG").
        Raises :class:`ValueError` when it is no package header."""
        size, _hdr, _img, name = raw.parse_img_header(package)
        if size <= 0:
            raise ValueError("not an image package header (its magic is wrong)")
        return size, name


def _check_control(function: str, rc: int) -> None:
    """The results of the one-command exports: 0 answered, -1 not sent, -2 no answer, -99 no
    camera; an export that always returns 0 shows a failure in its last-error text."""
    if rc == -99:
        raise error(function, rc, raw.E_NO_CAMERA)
    if rc in (-1, -2):
        raise error(function, rc, raw.E_TRANSFER)
    if rc != 0 or raw.last_error_code() != raw.OK:
        raise error(function, rc)


def _image_came(function: str, rc: int, codes: Dict[int, int]) -> bool:
    """For the downloads: True when an image came (a positive result), False for the
    documented "nothing usable" 0 that is no failure (the camera holds no image: its reason has
    no kind); raises for the rest, by the kind the library gives, else by the export's own
    ``codes``."""
    if rc > 0:
        return True
    if rc in codes:
        raise error(function, rc, codes[rc])
    if rc == 0 and raw.last_error_code() == raw.OK:
        return False
    raise error(function, rc, raw.E_REFUSED)


class Camera:
    """One camera, by its slot number (1 to 5) as :meth:`Library.scan` assigned it.

    Properties such as :attr:`model` or :attr:`image_count` ask the camera each time they are
    read; :attr:`slot` is fixed. A failure raises a :class:`usb_cam.CameraError` subclass:
    :class:`~usb_cam.NoCameraError` (not plugged in, or unplugged since the scan: scan again),
    :class:`~usb_cam.TransferError` (it did not answer), :class:`~usb_cam.RefusedError` (its
    answer broke the protocol), :class:`~usb_cam.HostFileError` (a file on this computer),
    :class:`~usb_cam.CancelledError` (a progress callback stopped a push).
    """

    def __init__(self, library: Library, slot: int) -> None:
        self._library = library
        self._slot = slot

    def __repr__(self) -> str:
        return f"<usb_cam.Camera slot {self._slot}>"

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Camera) and (other._library, other._slot) == (
            self._library, self._slot)

    def __hash__(self) -> int:
        return hash((id(self._library), self._slot))

    @property
    def slot(self) -> int:
        """The slot number, 1 to 5."""
        return self._slot

    @property
    def library(self) -> Library:
        """The :class:`Library` this camera was found through."""
        return self._library

    # Status, asked each time

    def _ask(self, function: str, getter: Callable[[int], Tuple[int, T]]) -> T:
        rc, answer = getter(self._slot)
        _check_control(function, rc)
        return answer

    @property
    def model(self) -> str:
        """The camera's model, such as "UCAM-S200"."""
        return self._ask("usb_cam_get_model", raw.get_model)

    @property
    def version(self) -> str:
        """The camera's firmware version, such as "2.1.0"."""
        return self._ask("usb_cam_get_dev_ver", raw.get_dev_ver)

    @property
    def image_count(self) -> int:
        """How many images the camera stores."""
        return self._ask("usb_cam_get_img_cnt", raw.get_img_cnt)

    @property
    def free_pictures(self) -> int:
        """How many more pictures fit on the camera's card."""
        return self._ask("usb_cam_get_free_pic_cnt", raw.get_free_pic_cnt)

    @property
    def image_ready(self) -> bool:
        """Whether the camera has an image ready to download."""
        return self._ask("usb_cam_get_img_ready", raw.get_img_ready) != 0

    @property
    def camera_type(self) -> int:
        """The camera's function number (its type)."""
        return self._ask("usb_cam_get_cam_type", raw.get_cam_type)

    @property
    def msh_count(self) -> int:
        """The camera's msh count."""
        return self._ask("usb_cam_get_msh_cnt", raw.get_msh_cnt)

    @property
    def exposure(self) -> Tuple[int, int]:
        """Exposure 1 and exposure 2; set both with ``cam.exposure = (e1, e2)``."""
        _rc, e1, e2 = raw.get_exposure_param(self._slot)
        _check_control("usb_cam_get_exposure_param", _rc)
        return e1, e2

    @exposure.setter
    def exposure(self, values: Tuple[int, int]) -> None:
        e1, e2 = values
        _check_control("usb_cam_set_exposure_param",
                       raw.set_exposure_param(self._slot, e1, e2))

    # Control

    def capture(self) -> None:
        """Takes a picture."""
        _check_control("usb_cam_set_capture", raw.set_capture(self._slot))

    def format_card(self) -> None:
        """Formats the camera's card: every image is gone."""
        _check_control("usb_cam_set_format_card", raw.set_format_card(self._slot))

    def shut_down(self) -> None:
        """Switches the camera off."""
        _check_control("usb_cam_set_shut_down", raw.set_shut_down(self._slot))

    def reboot(self) -> None:
        """Restarts the camera."""
        _check_control("usb_cam_set_reboot", raw.set_reboot(self._slot))

    def prepare_image(self, value: int, num_1: int, num_2: int) -> None:
        """Sends the prepare-image pair of commands (codes 26 and 16) with value, num_1 and
        num_2."""
        _check_control("usb_cam_set_prepare_img",
                       raw.set_prepare_img(self._slot, value, num_1, num_2))

    def clean_all(self) -> None:
        """Deletes every stored image."""
        _check_control("usb_cam_set_clean_img_all", raw.set_clean_img_all(self._slot))

    def clean(self, value: int) -> None:
        """Sends clean with ``value`` (the camera's picture number, 1-based)."""
        _check_control("usb_cam_set_clean_img", raw.set_clean_img(self._slot, value))

    def clean_range(self, index: int, count: int) -> None:
        """Deletes ``count`` images from the 1-based ``index`` on."""
        _check_control("usb_cam_set_clean_img_idx_cnt",
                       raw.set_clean_img_idx_cnt(self._slot, index, count))

    def set_host_link(self, value: int) -> None:
        """Sends host link with ``value``."""
        _check_control("usb_cam_set_host_link", raw.set_host_link(self._slot, value))

    def set_msh_param(self, value: int) -> None:
        """Sends msh param with ``value``."""
        _check_control("usb_cam_set_msh_param", raw.set_msh_param(self._slot, value))

    def set_msh_save(self, value: int) -> None:
        """Sends msh save with ``value``."""
        _check_control("usb_cam_set_msh_save", raw.set_msh_save(self._slot, value))

    def set_msh_count(self, value: int) -> None:
        """Sends msh count with ``value``."""
        _check_control("usb_cam_set_msh_cnt", raw.set_msh_cnt(self._slot, value))

    # Images

    def download(self, directory: raw.PathLike) -> Optional[Path]:
        """Downloads the camera's next image into ``directory`` (created if missing) as the
        camera names it, such as ``directory/100IMAGE/PIC_0001.JPG``, and returns that path;
        None when the camera sent no image. Successive downloads bring the images in turn."""
        folder = Path(os.fsdecode(directory))
        try:
            folder.mkdir(parents=True, exist_ok=True)
        except OSError as exc:
            raise HostFileError(f"cannot make the folder {folder}: {exc.strerror or exc}",
                                function="usb_cam_get_img_file") from exc
        rc, name = raw.get_img_file(self._slot, folder)
        if not _image_came("usb_cam_get_img_file", rc, {-1: raw.E_NO_CAMERA, -2: raw.E_TRANSFER}):
            return None
        return _written_under(folder, name)

    def download_all(self, directory: raw.PathLike) -> List[Path]:
        """Downloads as many images as the camera holds (its :attr:`image_count`) into
        ``directory``, as :meth:`download` does each, and returns their paths. The camera
        chooses which image it sends next and starts over after its last, so a loop of
        ``download`` until it returns None would never end on a camera that holds images."""
        paths: List[Path] = []
        for _ in range(self.image_count):
            path = self.download(directory)
            if path is None:  # the camera sent no image: it holds no more
                break
            paths.append(path)
        return paths

    def download_bytes(self) -> Optional[Tuple[bytes, str]]:
        """Downloads the camera's next image: (its bytes, the camera's short name for it, such
        as "100-0001.JPG"); None when the camera sent no image."""
        rc, data, name = raw.get_img_data(self._slot)
        if not _image_came("usb_cam_get_img_data", rc, {-1: raw.E_NO_CAMERA}):
            return None
        return data, name

    def download_package(self) -> Optional[bytes]:
        """Downloads the camera's next image as the camera sends it: the 156-byte package
        header and the image (see :meth:`Library.parse_header`); None when it sent no image."""
        rc, package = raw.get_img_package(self._slot)
        if not _image_came("usb_cam_get_img_package", rc, {-1: raw.E_NO_CAMERA}):
            return None
        return package

    def directory(self) -> List[int]:
        """The camera's image directory entries, sorted (for a camera of this kind, one per
        folder: the folder number in the high 16 bits, its picture count in the low ones);
        empty when the camera lists none."""
        rc, count, entries = raw.get_img_dir_info(self._slot)
        if rc == 0:
            return entries
        if rc == -1 and count == 0 and raw.last_error_code() == raw.OK:
            return []  # the camera lists no entries: a reason, and no failure
        raise error("usb_cam_get_img_dir_info", rc, raw.E_REFUSED)

    def save_log(self, path: raw.PathLike) -> Path:
        """Saves the camera's own log to ``path`` (replaced if it exists) and returns it."""
        rc = raw.get_log_file(self._slot, path)
        if rc != 0:
            raise error("usb_cam_get_log_file", rc,
                        {-1: raw.E_NO_CAMERA, -3: raw.E_HOST_FILE}.get(rc, raw.E_REFUSED))
        return Path(os.fsdecode(path))

    # Live view

    def liveview(self) -> bytes:
        """One live-view frame as a complete 24-bit BMP file (bytes)."""
        rc, bmp = raw.get_liveview_frame(self._slot)
        if rc != 0 or not bmp:
            raise error("usb_cam_get_liveview_frame", rc, raw.E_REFUSED)
        return bmp

    def liveview_array(self) -> "NDArray":
        """One live-view frame as a numpy array of shape (height, width, 3), dtype uint8, RGB,
        top row first. Needs numpy."""
        return bmp_to_array(self.liveview())

    def liveview_image(self) -> "PILImage":
        """One live-view frame as a PIL image (RGB). Needs Pillow."""
        try:
            from PIL import Image
        except ImportError as exc:
            raise ImportError("Camera.liveview_image needs Pillow (Debian: python3-pil; "
                              "pip: Pillow)") from exc
        image = Image.open(io.BytesIO(self.liveview()))
        image.load()
        return image

    # Firmware

    def check_upgrade(self, name: raw.PathLike, dir: Optional[raw.PathLike] = None) -> Upgrade:
        """Judges the firmware file ``name`` (under ``dir`` when given) against the camera's
        model, function number and version."""
        rc = raw.check_upgrade(self._slot, dir, name)
        if rc in (1, -1):
            return Upgrade(rc)
        if raw.last_error_code() != raw.OK:
            raise error("usb_cam_check_upgrade", rc)
        return Upgrade.NO

    def push_file(self, name: raw.PathLike, progress: Optional[ProgressCallback] = None,
                  dir: Optional[raw.PathLike] = None) -> None:
        """Pushes the file ``name`` (under ``dir`` when given) to the camera in acknowledged
        16 KiB chunks; a firmware file of its model becomes its version. The camera knows the
        file by ``name``, or by its path after "/app/sd/" or "/app/udisk/".

        ``progress(done, total)`` is called with (0, total) before the first chunk and after
        each acknowledged one; returning True stops the push before the next chunk
        (:class:`~usb_cam.CancelledError`), and so does raising (the exception becomes the
        CancelledError's ``__cause__``)."""
        try:
            rc = raw.push_file(self._slot, dir, name, progress)
        except Exception as exc:
            raise error("usb_cam_push_file", raw.E_CANCELLED, raw.E_CANCELLED) from exc
        if rc != raw.OK:
            raise error("usb_cam_push_file", rc, rc)

    # Virtual cameras

    def fault(self, fault: Fault, after: int = 0) -> None:
        """Arms a fault on this virtual camera (for a host's own tests): see :class:`Fault`.
        An unplugged camera needs :attr:`Fault.CLEAR` and a new scan to come back."""
        rc = raw.virtual_fault(self._slot, int(fault), after)
        if rc != raw.OK:
            raise error("usb_cam_virtual_fault", rc, rc)


def _written_under(folder: Path, name: str) -> Path:
    """Where a download named ``name`` was written: the library puts it in one sub-folder of
    ``folder`` named after the camera's folder; the newest such file is the one just written."""
    found = [p / name for p in folder.iterdir() if (p / name).is_file()]
    if not found:
        return folder / name
    return max(found, key=lambda p: p.stat().st_mtime_ns)


def bmp_to_array(bmp: bytes) -> "NDArray":
    """A 24-bit BMP (as the library builds them: bottom-up or top-down, rows padded to four
    bytes) as a numpy uint8 array (height, width, 3), RGB, top row first."""
    try:
        import numpy as np
    except ImportError as exc:
        raise ImportError("Camera.liveview_array needs numpy (Debian: python3-numpy; pip: "
                          "numpy)") from exc
    if len(bmp) < 54 or bmp[:2] != b"BM":
        raise ValueError("not a BMP file")
    offset = int.from_bytes(bmp[10:14], "little")
    width = int.from_bytes(bmp[18:22], "little", signed=True)
    height = int.from_bytes(bmp[22:26], "little", signed=True)
    bits = int.from_bytes(bmp[28:30], "little")
    if bits != 24 or width <= 0 or height == 0:
        raise ValueError(f"not a 24-bit BMP ({bits} bits, {width} x {height})")
    rows = abs(height)
    stride = (width * 3 + 3) // 4 * 4
    if len(bmp) < offset + stride * rows:
        raise ValueError("the BMP is shorter than its pixels")
    pixels = np.frombuffer(bmp, dtype=np.uint8, count=stride * rows, offset=offset)
    bgr = pixels.reshape(rows, stride)[:, : width * 3].reshape(rows, width, 3)
    if height > 0:
        bgr = bgr[::-1]
    return np.ascontiguousarray(bgr[:, :, ::-1])
