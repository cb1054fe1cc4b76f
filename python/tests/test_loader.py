"""Which library file the package loads, with which ctypes class, per platform and bitness.
The choice is made without loading, so the Windows cases are checked here too."""

from __future__ import annotations

from pathlib import Path

import pytest

from usb_cam import LibraryNotFoundError, _loader

PKG = Path("/opt/site/usb_cam")


@pytest.mark.parametrize(
    "system, bits, loader, factory, file_name",
    [
        ("Linux", 64, "CDLL", "CFUNCTYPE", "libusb_cam.so.0"),
        ("Linux", 32, "CDLL", "CFUNCTYPE", "libusb_cam.so.0"),
        ("Windows", 32, "WinDLL", "WINFUNCTYPE", "usb_cam.dll"),
        ("Windows", 64, "CDLL", "CFUNCTYPE", "usb_cam.dll"),
        ("Darwin", 64, "CDLL", "CFUNCTYPE", "libusb_cam.0.dylib"),
    ],
)
def test_plan_per_platform(system: str, bits: int, loader: str, factory: str,
                           file_name: str) -> None:
    plan = _loader.plan(system=system, bits=bits, env={}, package_dir=PKG)
    assert (plan.loader, plan.callback_factory) == (loader, factory)
    # On Windows the folder of the interpreter's bitness comes first: the Windows wheel carries
    # the 32-bit DLL in win32/ and the 64-bit one in win64/.
    by_bitness = [(str(PKG / f"win{bits}" / file_name), "package")] if system == "Windows" else []
    assert [(c.target, c.source) for c in plan.candidates] == by_bitness + [
        (str(PKG / file_name), "package"),
        (file_name, "system"),
    ]


@pytest.mark.parametrize("system, bits", [("Linux", 64), ("Windows", 32), ("Windows", 64)])
def test_environment_variable_is_the_only_candidate(system: str, bits: int) -> None:
    plan = _loader.plan(system=system, bits=bits, env={"USB_CAM_LIBRARY": "/x/my.lib"},
                        package_dir=PKG)
    assert [(c.target, c.source) for c in plan.candidates] == [("/x/my.lib", "USB_CAM_LIBRARY")]
    assert plan.loader == ("WinDLL" if (system, bits) == ("Windows", 32) else "CDLL")


def test_empty_environment_variable_is_ignored() -> None:
    plan = _loader.plan(system="Linux", bits=64, env={"USB_CAM_LIBRARY": ""}, package_dir=PKG)
    assert [c.source for c in plan.candidates] == ["package", "system"]


def test_defaults_are_the_running_interpreter(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("USB_CAM_LIBRARY", "/from/env.so")
    plan = _loader.plan()
    assert plan.candidates[0].target == "/from/env.so"
    assert plan.bits in (32, 64)


def test_nothing_loads_names_every_candidate(tmp_path: Path) -> None:
    plan = _loader.plan(system="Linux", bits=64, env={}, package_dir=tmp_path)
    plan = _loader.Plan(plan.system, plan.bits, plan.loader, plan.callback_factory,
                        [plan.candidates[0], _loader.Candidate("libusb_cam_absent.so.9", "system")])
    with pytest.raises(LibraryNotFoundError) as caught:
        _loader.load(plan)
    text = str(caught.value)
    assert f"{tmp_path / 'libusb_cam.so.0'} (package): no such file" in text
    assert "libusb_cam_absent.so.9 (system)" in text
    assert "ctypes.CDLL" in text and "USB_CAM_LIBRARY" in text
    assert isinstance(caught.value, OSError)


def test_a_file_that_is_no_library_is_reported(tmp_path: Path) -> None:
    junk = tmp_path / "libusb_cam.so.0"
    junk.write_bytes(b"not a shared object")
    plan = _loader.plan(system="Linux", bits=64, env={"USB_CAM_LIBRARY": str(junk)})
    with pytest.raises(LibraryNotFoundError, match=r"\(USB_CAM_LIBRARY\)"):
        _loader.load(plan)


def test_a_python_on_windows_is_told_which_dll_it_needs() -> None:
    hint64 = _loader.plan(system="Windows", bits=64, env={}, package_dir=PKG).hint()
    hint32 = _loader.plan(system="Windows", bits=32, env={}, package_dir=PKG).hint()
    assert "64-bit Python" in hint64 and "win64" in hint64
    assert "32-bit Python" in hint32 and "win32" in hint32


def test_the_library_next_to_the_package_loads(tmp_path: Path) -> None:
    import os
    import shutil

    shutil.copy(os.environ["USB_CAM_LIBRARY"], tmp_path / "libusb_cam.so.0")
    plan = _loader.plan(system="Linux", bits=64, env={}, package_dir=tmp_path)
    loaded = _loader.load(plan)
    assert loaded._name == str(tmp_path / "libusb_cam.so.0")
    assert loaded.usb_cam_get_version() > 0
