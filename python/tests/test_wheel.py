"""The wheels scripts/make_wheel.py packs: the Linux one, with the built library inside,
installs into a fresh virtual environment with no build step and drives the library it carries;
the Windows one carries both DLLs, each where the loader of that bitness looks. The faults
hunted: a wheel that needs a compiler, one that loads a library from elsewhere than itself, a
RECORD that does not match the files (pip refuses it), a DLL of one bitness where the other
looks."""

from __future__ import annotations

import base64
import hashlib
import os
import subprocess
import sys
import zipfile
from pathlib import Path

from usb_cam import _loader

ROOT = Path(__file__).resolve().parents[2]
MAKE_WHEEL = ROOT / "scripts" / "make_wheel.py"


def make_wheel(out: Path, platform: str, *adds: str, licences: tuple = ()) -> Path:
    args = [sys.executable, str(MAKE_WHEEL), "--out", str(out), "--platform", platform]
    for a in adds:
        args += ["--add", a]
    for lic in licences:
        args += ["--licence", str(lic)]
    made = subprocess.run(args, check=True, capture_output=True, text=True)
    return Path(made.stdout.strip())


def test_the_linux_wheel_installs_and_uses_its_own_library(tmp_path: Path) -> None:
    wheel = make_wheel(tmp_path / "dist", "linux_x86_64",
                       f"{os.environ['USB_CAM_LIBRARY']}=libusb_cam.so.0")
    assert wheel.name.endswith("-py3-none-linux_x86_64.whl")
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True)
    python = venv / "bin" / "python"
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "USB_CAM_LIBRARY")}
    install = subprocess.run(
        [str(python), "-m", "pip", "install", "--no-index", "--disable-pip-version-check",
         str(wheel)], env=env, capture_output=True, text=True, timeout=240)
    assert install.returncode == 0, install.stdout + install.stderr
    check = (
        "import pathlib, usb_cam, usb_cam._loader as l\n"
        "with usb_cam.Library(virtual=2) as lib:\n"
        "    print([c.slot for c in lib.scan()])\n"
        "print(pathlib.Path(l.library()._name).parent == pathlib.Path(usb_cam.__file__).parent)\n"
    )
    run = subprocess.run([str(python), "-c", check], cwd=tmp_path, env=env,
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == ["[1, 2]", "True"]


def test_the_windows_wheel_carries_each_dll_where_its_bitness_looks(tmp_path: Path) -> None:
    built = {}
    for bits in (32, 64):
        for name in ("usb_cam.dll", "libusb-1.0.dll"):
            f = tmp_path / f"{bits}-{name}"
            f.write_bytes(f"{name} for {bits} bits".encode())
            built[f"win{bits}/{name}"] = f
    wheel = make_wheel(tmp_path / "dist", "win32.win_amd64",
                       *(f"{f}={dest}" for dest, f in built.items()),
                       licences=(ROOT / "licences" / "libusb-LGPL-2.1.txt",))
    assert wheel.name.endswith("-py3-none-win32.win_amd64.whl")
    with zipfile.ZipFile(wheel) as z:
        names = z.namelist()
        info = next(n.split("/")[0] for n in names if n.endswith(".dist-info/WHEEL"))
        assert z.read(f"{info}/WHEEL").decode().splitlines()[-2:] == [
            "Tag: py3-none-win32", "Tag: py3-none-win_amd64"]
        assert f"{info}/licenses/libusb-LGPL-2.1.txt" in names
        assert f"{info}/licenses/LICENSE" in names
        # RECORD names every other file with its hash and size, as pip checks them.
        record = [line.split(",") for line in z.read(f"{info}/RECORD").decode().splitlines()]
        assert sorted(r[0] for r in record) == sorted(names)
        for path, digest, size in record:
            if path.endswith("RECORD"):
                continue
            data = z.read(path)
            want = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
            assert (digest, size) == (f"sha256={want}", str(len(data))), path
        package = tmp_path / "site" / "usb_cam"
        z.extractall(tmp_path / "site")
    for bits in (32, 64):
        first = _loader.plan(system="Windows", bits=bits, env={}, package_dir=package).candidates[0]
        assert Path(first.target).read_bytes() == f"usb_cam.dll for {bits} bits".encode()
        beside = Path(first.target).with_name("libusb-1.0.dll")
        assert beside.read_bytes() == f"libusb-1.0.dll for {bits} bits".encode()
