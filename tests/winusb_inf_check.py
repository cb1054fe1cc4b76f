#!/usr/bin/env python3
"""Checks windows/usb_cam_winusb.inf as Windows' setup reads it, then shows that the check
catches each fault it is there for.

The faults hunted: a hardware id that is not the camera's (the driver never binds), a platform
whose models section is missing (no driver on that Windows), a section or string named and not
defined (pnputil refuses the INF), a device interface GUID that is malformed or is the setup
class's own, the WinUSB service not associated with the device, lines Windows cannot read.

    winusb_inf_check.py INF
"""

from __future__ import annotations

import re
import sys
from typing import Dict, List, Tuple

HARDWARE_ID = r"USB\VID_2A2A&PID_2626"
USB_DEVICE_CLASS = "{88BAE032-5A81-49F0-BC3D-A4FF138216D6}"
GUID = re.compile(r"^\{[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\}$")
PLATFORMS = ("NTx86", "NTamd64")

Sections = Dict[str, List[Tuple[str, str]]]


def parse(text: str) -> Sections:
    """Sections by lower-case name, each a list of (key, value) (key "" for a line without
    '='). Comments (';' outside quotes) and blank lines dropped."""
    sections: Sections = {}
    current = None
    for number, raw in enumerate(text.splitlines(), 1):
        line, quoted = "", False
        for ch in raw:
            if ch == '"':
                quoted = not quoted
            if ch == ";" and not quoted:
                break
            line += ch
        if quoted:
            raise ValueError(f"line {number}: a quote is not closed")
        line = line.strip()
        if not line:
            continue
        if line.startswith("["):
            if not line.endswith("]") or len(line) < 3:
                raise ValueError(f"line {number}: not a section header: {raw}")
            current = line[1:-1].strip().lower()
            if current in sections:
                raise ValueError(f"line {number}: section [{line[1:-1]}] twice")
            sections[current] = []
            continue
        if current is None:
            raise ValueError(f"line {number}: outside any section: {raw}")
        key, sep, value = line.partition("=")
        sections[current].append((key.strip() if sep else "", (value if sep else key).strip()))
    return sections


def values(sections: Sections, section: str, key: str) -> List[str]:
    return [v for k, v in sections.get(section.lower(), []) if k.lower() == key.lower()]


def one(sections: Sections, section: str, key: str) -> str:
    found = values(sections, section, key)
    if len(found) != 1:
        raise ValueError(f"[{section}] needs exactly one {key} (has {len(found)})")
    return found[0]


def unquote(v: str) -> str:
    return v[1:-1] if len(v) >= 2 and v[0] == v[-1] == '"' else v


def check(text: str) -> None:
    """Raises ValueError naming the first fault."""
    s = parse(text)
    for name in ("version", "manufacturer", "strings"):
        if name not in s:
            raise ValueError(f"no [{name}] section")
    if unquote(one(s, "Version", "Signature")) != "$Windows NT$":
        raise ValueError("the signature is not $Windows NT$")
    if one(s, "Version", "Class") != "USBDevice" or one(s, "Version", "ClassGuid").upper() != USB_DEVICE_CLASS:
        raise ValueError("the setup class is not USBDevice with its GUID")
    if not re.fullmatch(r"\d\d/\d\d/\d{4},\d+\.\d+\.\d+\.\d+", one(s, "Version", "DriverVer")):
        raise ValueError("DriverVer is not mm/dd/yyyy,w.x.y.z")
    strings = {k.lower(): unquote(v) for k, v in s["strings"] if k}
    for section, lines in s.items():
        if section == "strings":
            continue
        for k, v in lines:
            for token in re.findall(r"%([^%]+)%", k + "=" + v):
                if not token.isdigit() and token.lower() not in strings:
                    raise ValueError(f"[{section}] uses %{token}% and [Strings] has no {token}")

    # [Manufacturer]: one models section per platform, each naming the camera's hardware id.
    manufacturer = s["manufacturer"]
    if len(manufacturer) != 1:
        raise ValueError("[Manufacturer] needs one line")
    parts = [p.strip() for p in manufacturer[0][1].split(",")]
    models, decorations = parts[0], parts[1:]
    installs = set()
    for platform in PLATFORMS:
        if platform not in decorations:
            raise ValueError(f"[Manufacturer] lists no {platform} models")
    for platform in decorations:
        name = f"{models}.{platform}"
        if name.lower() not in s:
            raise ValueError(f"no models section [{name}]")
        lines = s[name.lower()]
        if not lines:
            raise ValueError(f"[{name}] is empty")
        for _, v in lines:
            install, _, ids = v.partition(",")
            if [i.strip().upper() for i in ids.split(",")] != [HARDWARE_ID.upper()]:
                raise ValueError(f"[{name}] names {ids.strip()!r}, not {HARDWARE_ID}")
            installs.add(install.strip())

    # Each install section, its services (WinUSB, associated with the device) and its interface.
    for install in installs:
        if install.lower() not in s:
            raise ValueError(f"no install section [{install}]")
        if one(s, install, "Include").lower() != "winusb.inf" or one(s, install, "Needs").upper() != "WINUSB.NT":
            raise ValueError(f"[{install}] does not take WinUSB from winusb.inf")
        services = f"{install}.Services"
        added = [v.split(",") for v in values(s, services, "AddService")]
        winusb = [a for a in added if a[0].strip().lower() == "winusb"]
        if len(winusb) != 1 or int(winusb[0][1].strip(), 0) & 0x2 == 0:
            raise ValueError(f"[{services}] does not add WinUSB as the device's service")
        service_section = winusb[0][2].strip()
        if service_section.lower() not in s:
            raise ValueError(f"no service section [{service_section}]")
        if not one(s, service_section, "ServiceBinary").lower().endswith("\\winusb.sys"):
            raise ValueError(f"[{service_section}] does not run WinUSB.sys")
        hw = f"{install}.HW"
        guids = []
        for reg in values(s, hw, "AddReg"):
            for reg_section in (r.strip() for r in reg.split(",")):
                if reg_section.lower() not in s:
                    raise ValueError(f"no AddReg section [{reg_section}]")
                for _, v in s[reg_section.lower()]:
                    fields = [f.strip() for f in v.split(",")]
                    if len(fields) >= 5 and fields[2].lower() == "deviceinterfaceguids":
                        guids.append(unquote(fields[4]))
        if len(guids) != 1:
            raise ValueError(f"[{hw}] sets no single DeviceInterfaceGUIDs")
        if not GUID.match(guids[0]):
            raise ValueError(f"the device interface GUID {guids[0]} is not {{8-4-4-4-12}} hex")
        if guids[0].upper() == USB_DEVICE_CLASS:
            raise ValueError("the device interface GUID is the setup class's own")


# Each fault, made from the real file, and the words the check must stop with.
MUTATIONS = [
    ("another hardware id", lambda t: t.replace("Install, USB\\VID_2A2A&PID_2626", "Install, USB\\VID_2A2A&PID_2627", 1), "not USB"),
    ("a platform left out", lambda t: t.replace(",NTamd64", ""), "no NTamd64 models"),
    ("a models section missing", lambda t: t.replace("[UsbCam.NTamd64]", "[Other.NTamd64]"), "no models section"),
    ("a string not defined", lambda t: t.replace('DeviceName        = ', 'DeviceTitle = '), "has no DeviceName"),
    ("a malformed GUID", lambda t: t.replace("A1E641322E83", "A1E641322E8"), "is not {8-4-4-4-12}"),
    ("the class GUID as the interface", lambda t: t.replace("{B3B31EA3-1F8B-4400-AA50-A1E641322E83}", USB_DEVICE_CLASS), "setup class's own"),
    ("the service not associated", lambda t: t.replace("WinUSB,0x00000002", "WinUSB,0x00000000"), "does not add WinUSB"),
    ("an AddReg section missing", lambda t: t.replace("[UsbCam_AddReg]", "[Other_AddReg]"), "no AddReg section"),
    ("an unclosed quote", lambda t: t.replace('"usb_cam"', '"usb_cam'), "quote is not closed"),
]


def main() -> int:
    text = open(sys.argv[1], encoding="ascii").read()
    try:
        check(text)
    except ValueError as e:
        print(f"winusb_inf_check: {sys.argv[1]}: {e}")
        return 1
    failed = 0
    for name, mutate, words in MUTATIONS:
        broken = mutate(text)
        assert broken != text, name
        try:
            check(broken)
            print(f"winusb_inf_check: {name}: not caught")
            failed += 1
        except ValueError as e:
            if words not in str(e):
                print(f"winusb_inf_check: {name}: caught as {e!r}, not as {words!r}")
                failed += 1
    if failed == 0:
        print(f"winusb_inf_check: ok ({len(MUTATIONS)} faults caught)")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
