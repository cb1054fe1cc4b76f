"""usb_cam: drive up to five USB still cameras, or virtual ones, from Python.

>>> import usb_cam
>>> with usb_cam.Library(virtual=3) as lib:
...     for cam in lib.scan():
...         print(cam.slot, cam.model, cam.version, cam.image_count, cam.free_pictures)

:class:`Library` opens the C library (found through ``USB_CAM_LIBRARY``, next to this package,
or by the system loader), :meth:`Library.scan` gives a :class:`Camera` per slot, and failures
raise :class:`CameraError` subclasses. :mod:`usb_cam.raw` has one function per C export.
"""

from . import raw
from ._api import Camera, Fault, Library, Upgrade, bmp_to_array
from ._loader import LibraryNotFoundError
from .errors import (
    ArgumentError,
    BusyError,
    CameraError,
    CancelledError,
    HostFileError,
    NoCameraError,
    RefusedError,
    TransferError,
)

__version__ = "0.2.0"

__all__ = [
    "ArgumentError",
    "BusyError",
    "Camera",
    "CameraError",
    "CancelledError",
    "Fault",
    "HostFileError",
    "Library",
    "LibraryNotFoundError",
    "NoCameraError",
    "RefusedError",
    "TransferError",
    "Upgrade",
    "bmp_to_array",
    "raw",
]

# help() and tracebacks name the public classes where users find them.
for _public in (Camera, Fault, Library, Upgrade, LibraryNotFoundError, ArgumentError, BusyError,
                CameraError, CancelledError, HostFileError, NoCameraError, RefusedError,
                TransferError):
    _public.__module__ = __name__
del _public
