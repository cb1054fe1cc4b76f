"""Finding and loading the usb_cam shared library.

The search order is fixed: the file named by the environment variable ``USB_CAM_LIBRARY`` (when
it is set, nothing else is tried), then the library next to this package (on Windows first in
its ``win32`` or ``win64`` folder, by the interpreter's bitness: the Windows wheel carries both
DLLs), then the system loader's search by plain name. Which ctypes class loads it follows from the platform: ``CDLL``
on Linux and macOS and for a 64-bit Windows DLL, ``WinDLL`` (stdcall) for the 32-bit Windows
DLL. :func:`plan` makes that choice without loading anything, so it can be checked anywhere.
"""

from __future__ import annotations

import ctypes
import os
import platform
import struct
import threading
from dataclasses import dataclass
from pathlib import Path
from typing import Any, List, Mapping, Optional

ENV_VARIABLE = "USB_CAM_LIBRARY"

# The file name of the library per platform, as the build produces it.
FILE_NAMES = {
    "Linux": "libusb_cam.so.0",
    "Darwin": "libusb_cam.0.dylib",
    "Windows": "usb_cam.dll",
}


class LibraryNotFoundError(OSError):
    """No usb_cam shared library could be loaded; the message lists every place tried."""


@dataclass(frozen=True)
class Candidate:
    """One place the library is looked for."""

    target: str  #: a path, or a plain name for the system loader
    source: str  #: "USB_CAM_LIBRARY", "package" or "system"


@dataclass(frozen=True)
class Plan:
    """How the library is loaded on one platform: the ctypes class that loads it (``"CDLL"``
    or ``"WinDLL"``), the ctypes factory its callbacks are declared with (``"CFUNCTYPE"`` or
    ``"WINFUNCTYPE"``), and the candidates in the order they are tried."""

    system: str
    bits: int
    loader: str
    callback_factory: str
    candidates: List[Candidate]

    def hint(self) -> str:
        """What a user should know when nothing loaded on this platform."""
        if self.system == "Windows":
            return (
                f"a {self.bits}-bit Python loads only a {self.bits}-bit usb_cam.dll (the Windows "
                f"wheel carries it in usb_cam\\win{self.bits}, with libusb-1.0.dll beside it)"
            )
        return "build the library (cmake --build build) and set USB_CAM_LIBRARY to its file"


def plan(
    system: Optional[str] = None,
    bits: Optional[int] = None,
    env: Optional[Mapping[str, str]] = None,
    package_dir: Optional[Path] = None,
) -> Plan:
    """The loading plan for ``system`` (as :func:`platform.system` names it) and a Python of
    ``bits`` (32 or 64); each defaults to the running interpreter's, ``env`` to
    :data:`os.environ` and ``package_dir`` to this package's folder."""
    system = platform.system() if system is None else system
    bits = struct.calcsize("P") * 8 if bits is None else bits
    env = os.environ if env is None else env
    package_dir = Path(__file__).resolve().parent if package_dir is None else package_dir
    stdcall = system == "Windows" and bits == 32
    file_name = FILE_NAMES.get(system, FILE_NAMES["Linux"])
    explicit = env.get(ENV_VARIABLE, "")
    if explicit:
        candidates = [Candidate(explicit, ENV_VARIABLE)]
    else:
        candidates = [Candidate(str(package_dir / file_name), "package"),
                      Candidate(file_name, "system")]
        if system == "Windows":
            candidates.insert(0, Candidate(str(package_dir / f"win{bits}" / file_name), "package"))
    return Plan(
        system=system,
        bits=bits,
        loader="WinDLL" if stdcall else "CDLL",
        callback_factory="WINFUNCTYPE" if stdcall else "CFUNCTYPE",
        candidates=candidates,
    )


def load(how: Plan) -> Any:
    """Loads the first candidate of ``how`` that loads; raises :class:`LibraryNotFoundError`
    naming each one tried and why it failed."""
    loader = getattr(ctypes, how.loader)
    failures = []
    for candidate in how.candidates:
        if candidate.source == "package" and not os.path.exists(candidate.target):
            failures.append(f"  {candidate.target} ({candidate.source}): no such file")
            continue
        try:
            return loader(candidate.target)
        except OSError as exc:
            failures.append(f"  {candidate.target} ({candidate.source}): {exc}")
    raise LibraryNotFoundError(
        f"usb_cam: no library loaded with ctypes.{how.loader} "
        f"({how.system}, {how.bits}-bit Python); tried:\n"
        + "\n".join(failures)
        + f"\n{how.hint()}"
    )


_lock = threading.Lock()
_loaded: Optional[Any] = None
_plan: Optional[Plan] = None


def library() -> Any:
    """The loaded library (loaded on first use, once per process) and the plan it came from."""
    global _loaded, _plan
    with _lock:
        if _loaded is None:
            how = plan()
            _loaded = load(how)
            _plan = how
        return _loaded


def callback_factory() -> Any:
    """The ctypes factory for the library's callback types (after :func:`library`)."""
    library()
    assert _plan is not None
    return getattr(ctypes, _plan.callback_factory)
