"""The exceptions of usb_cam: one class per way a call to a camera fails.

Every exception is a :class:`CameraError` and carries the ``code`` of its kind (the library's
``USB_CAM_E_*`` value), the ``result`` the export returned, the ``function`` (the export's
name) and the ``message``: the library's own reason from ``usb_cam_last_error``.
"""

from __future__ import annotations

from typing import Dict, Optional, Type

from . import raw


class CameraError(Exception):
    """A call to the library failed.

    Attributes: ``code`` the ``USB_CAM_E_*`` value of the failure's kind (as the library's
    ``usb_cam_last_error_code`` gives it), ``result`` what the export returned (its own
    documented code; None for a failure found on the Python side, such as a folder that cannot
    be made), ``function`` the export's name, ``message`` the library's reason
    (``usb_cam_last_error``; may be empty).
    """

    code: int = 0

    def __init__(self, message: str = "", *, function: str = "", result: Optional[int] = None,
                 code: Optional[int] = None) -> None:
        if code is not None:
            self.code = code
        self.message = message
        self.function = function
        self.result = result
        super().__init__(message)

    def __str__(self) -> str:
        where = f"{self.function}: " if self.function else ""
        returned = "" if self.result is None else f" (result {self.result})"
        return f"{where}{self.message or 'failed'}{returned}"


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


def error(function: str, result: Optional[int], fallback: int = 0) -> CameraError:
    """The exception for a call into the library that failed: its class from the kind the
    library gives the failure (``usb_cam_last_error_code``; ``fallback`` when it gives none),
    its message this thread's last-error text. Read straight after the failed call."""
    code = raw.last_error_code() or fallback
    return class_for(code)(raw.last_error(), function=function, result=result, code=code)
