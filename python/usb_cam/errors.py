"""The exceptions of usb_cam: one class per way a call to a camera fails.

Every exception is a :class:`CameraError` and carries the ``code`` of its kind (the library's
``USB_CAM_E_*`` value), the ``result`` the export returned, the ``function`` (the export's
name) and the ``message``: the library's own reason from ``usb_cam_last_error``.
"""

from __future__ import annotations

import re
from typing import Dict, Optional, Type

from . import raw


class CameraError(Exception):
    """A call to the library failed.

    Attributes: ``code`` the ``USB_CAM_E_*`` value of the failure's kind, ``result`` what the
    export returned (its own documented code), ``function`` the export's name, ``message`` the
    library's reason (``usb_cam_last_error``; may be empty).
    """

    code: int = 0

    def __init__(self, message: str = "", *, function: str = "", result: Optional[int] = None,
                 code: Optional[int] = None) -> None:
        if code is not None:
            self.code = code
        self.message = message
        self.function = function
        self.result = self.code if result is None else result
        super().__init__(message)

    def __str__(self) -> str:
        where = f"{self.function}: " if self.function else ""
        return f"{where}{self.message or 'failed'} (result {self.result})"


class NoCameraError(CameraError):
    """No camera in that slot, or it could not be opened (unplugged, not found by the last
    scan, the library not open)."""

    code = raw.E_NO_CAMERA


class HostFileError(CameraError):
    """A file on the host could not be opened, read or written."""

    code = raw.E_HOST_FILE


class ArgumentError(CameraError, ValueError):
    """An argument the library refused: out of range, a path or name too long, a file too
    large."""

    code = raw.E_ARGUMENT


class TransferError(CameraError):
    """A request, reply, data or acknowledgement transfer failed (the camera did not answer in
    time, or the USB stack refused)."""

    code = raw.E_TRANSFER


class RefusedError(CameraError):
    """The camera answered, but not as the protocol requires."""

    code = raw.E_REFUSED


class CancelledError(CameraError):
    """A progress callback stopped the call (it returned True, or raised: that exception is
    then this one's ``__cause__``)."""

    code = raw.E_CANCELLED


class BusyError(CameraError):
    """Called from inside one of the library's callbacks on the same thread, or while the
    library is in a state that does not allow the call."""

    code = raw.E_BUSY


_BY_CODE: Dict[int, Type[CameraError]] = {
    cls.code: cls
    for cls in (NoCameraError, HostFileError, ArgumentError, TransferError, RefusedError,
                CancelledError, BusyError)
}


def class_for(code: int) -> Type[CameraError]:
    """The exception class of a ``USB_CAM_E_*`` code (:class:`CameraError` for any other)."""
    return _BY_CODE.get(code, CameraError)


_SLOT_PREFIX = re.compile(r"^slot -?\d+: ")
_NO_CAMERA_REASONS = ("no camera", "the camera could not be opened", "no such slot",
                      "configuration ", "interface ")
_TRANSFER_WORDS = ("LIBUSB_ERROR", "timed out", " failed", "not sent", "did not arrive")


def kind_of(text: str) -> int:
    """The ``USB_CAM_E_*`` kind of a last-error text, for the exports whose results do not
    tell it (0 for an empty text): a reason about a host file is the only one without a slot;
    a camera that was not reached, a transfer that failed, or else the camera's answer."""
    if not text:
        return raw.OK
    if "inside one of the library's callbacks" in text:
        return raw.E_BUSY
    match = _SLOT_PREFIX.match(text)
    if match is None:
        return raw.E_HOST_FILE
    reason = text[match.end():]
    if reason.startswith(_NO_CAMERA_REASONS):
        return raw.E_NO_CAMERA
    if any(word in reason for word in _TRANSFER_WORDS):
        return raw.E_TRANSFER
    return raw.E_REFUSED


def error(function: str, result: int, code: int, message: Optional[str] = None) -> CameraError:
    """The exception for a failed call: its class from ``code`` (a text saying the call came
    from inside a callback makes it :class:`BusyError`), its message this thread's last-error
    text unless given."""
    text = raw.last_error() if message is None else message
    if "inside one of the library's callbacks" in text:
        code = raw.E_BUSY
    return class_for(code)(text, function=function, result=result, code=code)
