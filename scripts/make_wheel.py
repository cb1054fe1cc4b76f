#!/usr/bin/env python3
"""Packs the Python package and built libraries into a wheel that installs with no build step:
`pip install usb_cam-*.whl`.

    make_wheel.py --out DIR --platform TAG [--add FILE=PATH_IN_PACKAGE ...] [--licence FILE ...]

Linux: --platform linux_x86_64 --add build/libusb_cam.so.0=libusb_cam.so.0 (the package loads the
library beside it first). Windows: --platform win32.win_amd64 with each bitness's usb_cam.dll and
libusb-1.0.dll under win32/ and win64/ (the package picks the folder of the interpreter's
bitness), and libusb's LGPL text as a licence. Prints the wheel's path. The files carry the time
of SOURCE_DATE_EPOCH (else 1980-01-01), so one input gives one wheel.
"""

from __future__ import annotations

import argparse
import base64
import hashlib
import os
import re
import sys
import time
import zipfile
from pathlib import Path
from typing import List, Tuple

ROOT = Path(__file__).resolve().parents[1]
PACKAGE = ROOT / "python" / "usb_cam"


def project() -> Tuple[str, str, str, str]:
    text = (ROOT / "python" / "pyproject.toml").read_text()

    def field(name: str) -> str:
        m = re.search(rf'^{name} = "([^"]*)"', text, re.M)
        if not m:
            raise SystemExit(f"make_wheel: no {name} in python/pyproject.toml")
        return m.group(1)

    return field("name"), field("version"), field("description"), field("requires-python")


def record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--platform", required=True, help="the wheel's platform tag, e.g. linux_x86_64")
    ap.add_argument("--add", action="append", default=[], help="FILE=PATH inside usb_cam/")
    ap.add_argument("--licence", action="append", default=[], help="a licence text to carry")
    args = ap.parse_args()

    name, version, summary, requires = project()
    dist = f"{name}-{version}"
    info = f"{dist}.dist-info"
    stamp = time.gmtime(max(int(os.environ.get("SOURCE_DATE_EPOCH", "315532800")), 315532800))[:6]

    files: List[Tuple[str, bytes, int]] = []  # (path in the wheel, bytes, mode)
    for f in sorted(PACKAGE.iterdir()):
        if f.suffix == ".py" or f.name == "py.typed":
            files.append((f"usb_cam/{f.name}", f.read_bytes(), 0o644))
    for item in args.add:
        src, _, dest = item.partition("=")
        if not dest:
            raise SystemExit(f"make_wheel: --add {item}: not FILE=PATH")
        files.append((f"usb_cam/{dest}", Path(src).resolve().read_bytes(), 0o755))
    licences = [ROOT / "LICENSE"] + [Path(p) for p in args.licence]
    for lic in licences:
        files.append((f"{info}/licenses/{lic.name}", lic.read_bytes(), 0o644))

    metadata = (
        "Metadata-Version: 2.1\n"
        f"Name: {name}\nVersion: {version}\nSummary: {summary}\n"
        "License: MIT\n"
        f"Requires-Python: {requires}\n"
        "Classifier: License :: OSI Approved :: MIT License\n"
        "Classifier: Programming Language :: Python :: 3\n"
        + "".join(f"License-File: {lic.name}\n" for lic in licences)
        + "Provides-Extra: arrays\nRequires-Dist: numpy ; extra == 'arrays'\n"
        "Provides-Extra: images\nRequires-Dist: Pillow ; extra == 'images'\n\n"
        + (ROOT / "python" / "README.md").read_text()
    )
    tags = "".join(f"Tag: py3-none-{p}\n" for p in args.platform.split("."))
    wheel = ("Wheel-Version: 1.0\nGenerator: usb_cam scripts/make_wheel.py\n"
             f"Root-Is-Purelib: false\n{tags}")
    files.append((f"{info}/METADATA", metadata.encode(), 0o644))
    files.append((f"{info}/WHEEL", wheel.encode(), 0o644))
    record = "".join(record_line(n, d) + "\n" for n, d, _ in files) + f"{info}/RECORD,,\n"
    files.append((f"{info}/RECORD", record.encode(), 0o644))

    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    target = out / f"{dist}-py3-none-{args.platform}.whl"
    with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as z:
        for n, data, mode in files:
            zi = zipfile.ZipInfo(n, date_time=stamp)
            zi.external_attr = (0o100000 | mode) << 16
            zi.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(zi, data)
    print(target)
    return 0


if __name__ == "__main__":
    sys.exit(main())
