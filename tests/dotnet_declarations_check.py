#!/usr/bin/env python3
"""Every export of include/usb_cam.h has its P/Invoke declaration in bindings/dotnet/UsbCam.cs,
with the calling convention of the exports (StdCall), its result, as many parameters as the
export and each of a type that carries the C type; the callbacks are StdCall delegates; every
numeric macro of the header is a constant of the same value. Then the check is shown to catch
an export left out, a parameter missing, a wrong type, a cdecl declaration, a wrong constant.

    dotnet_declarations_check.py HEADER CSHARP
"""

from __future__ import annotations

import re
import sys
from typing import Dict, List, Tuple

# C type of a parameter -> the C# types that marshal it.
CARRIERS = {
    "int": {"int"},
    "int*": {"ref int", "[Out] int[]", "int[]"},
    "const int*": {"[In] int[]"},
    "usb_cam_int64": {"long"},
    "usb_cam_int64*": {"[Out] long[]"},
    "char*": {"[Out] byte[]"},
    "unsigned char*": {"[Out] byte[]"},
    "const unsigned char*": {"[In] byte[]", "byte[]"},
    "const char*": {"[MarshalAs(UnmanagedType.LPStr)] string"},
    "void*": {"IntPtr"},
    "usb_cam_log_fn": {"LogFn"},
    "usb_cam_progress_fn": {"ProgressFn"},
    "usb_cam_device_report*": {"[In, Out] DeviceReport[]"},
}


def c_type(param: str) -> str:
    param = re.sub(r"\s+", " ", param.strip())
    m = re.match(r"^(.*?)(\w+)$", param)
    assert m, param
    return m.group(1).replace(" *", "*").strip().replace(" ", " ")


def header_exports(text: str) -> Dict[str, Tuple[str, List[str]]]:
    out = {}
    for m in re.finditer(r"^USB_CAM_API (\w+) USB_CAM_CALL (\w+)\(([^)]*)\);", text, re.M):
        params = [] if m.group(3).strip() == "void" else [c_type(p) for p in m.group(3).split(",")]
        out[m.group(2)] = (m.group(1), params)
    return out


def header_macros(text: str) -> Dict[str, int]:
    return {n: int(v, 0) for n, v in re.findall(
        r"^#define (USB_CAM_\w+) (-?(?:0x[0-9A-Fa-f]+|\d+))\b", text, re.M)}


def split_params(text: str) -> List[str]:
    parts, depth, cur = [], 0, ""
    for ch in text:
        if ch in "([":
            depth += 1
        elif ch in ")]":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append(cur)
            cur = ""
        else:
            cur += ch
    if cur.strip():
        parts.append(cur)
    return [p.strip() for p in parts]


def csharp_declarations(text: str) -> Dict[str, Tuple[str, str, List[str]]]:
    out = {}
    for m in re.finditer(r"\[DllImport\(LibraryName(?:, CallingConvention = CallingConvention\.(\w+))?\)\]\s*"
                         r"public static extern (\w+) (\w+)\(([^;]*)\);", text):
        params = [re.sub(r"\s+\w+$", "", p) for p in split_params(m.group(4))]
        out[m.group(3)] = (m.group(1) or "Winapi", m.group(2), params)
    return out


def check(header: str, cs: str) -> List[str]:
    faults = []
    exports = header_exports(header)
    declared = csharp_declarations(cs)
    if len(exports) < 40:
        faults.append(f"only {len(exports)} exports read from the header")
    for name, (result, params) in exports.items():
        if name not in declared:
            faults.append(f"{name} has no declaration")
            continue
        convention, cs_result, cs_params = declared[name]
        if convention != "StdCall":
            faults.append(f"{name} is declared {convention}, not StdCall")
        if cs_result != result:
            faults.append(f"{name} returns {cs_result}, the export {result}")
        if len(cs_params) != len(params):
            faults.append(f"{name} takes {len(cs_params)} parameters, the export {len(params)}")
            continue
        for i, (c, cs_p) in enumerate(zip(params, cs_params)):
            if cs_p not in CARRIERS.get(c, set()):
                faults.append(f"{name} parameter {i + 1}: {cs_p} does not carry {c}")
    for name in declared:
        if name not in exports:
            faults.append(f"{name} is declared but no export of the header")
    for delegate in ("LogFn", "ProgressFn"):
        if not re.search(r"\[UnmanagedFunctionPointer\(CallingConvention\.StdCall\)\]\s*public delegate \w+ "
                         + delegate + r"\(", cs):
            faults.append(f"the {delegate} delegate is not StdCall")
    constants = {n: int(v, 0) for n, v in re.findall(r"public const int (USB_CAM_\w+) = (-?(?:0x[0-9A-Fa-f]+|\d+));", cs)}
    for name, value in header_macros(header).items():
        if constants.get(name) != value:
            faults.append(f"{name} is {constants.get(name)} in the binding, {value} in the header")
    return faults


MUTATIONS = [
    ("an export left out", lambda t: re.sub(r"\[DllImport[^\]]*\]\s*public static extern int usb_cam_probe_devices\([^;]*\);", "", t),
     "usb_cam_probe_devices has no declaration"),
    ("a parameter missing", lambda t: t.replace("usb_cam_set_prepare_img(int slot, int value, int num_1, int num_2)",
                                                "usb_cam_set_prepare_img(int slot, int value, int num_1)"),
     "usb_cam_set_prepare_img takes 3 parameters"),
    ("a wrong type", lambda t: t.replace("usb_cam_get_img_cnt(int slot, ref int value)", "usb_cam_get_img_cnt(int slot, int value)"),
     "usb_cam_get_img_cnt parameter 2"),
    ("a cdecl declaration", lambda t: t.replace("CallingConvention = CallingConvention.StdCall)]\n        public static extern int usb_cam_scan_devices",
                                                "CallingConvention = CallingConvention.Cdecl)]\n        public static extern int usb_cam_scan_devices"),
     "usb_cam_scan_devices is declared Cdecl"),
    ("a wrong constant", lambda t: t.replace("USB_CAM_BMP_CAPACITY = 921654", "USB_CAM_BMP_CAPACITY = 921600"),
     "USB_CAM_BMP_CAPACITY is 921600"),
]


def main() -> int:
    header = open(sys.argv[1], encoding="utf-8").read()
    cs = open(sys.argv[2], encoding="utf-8").read()
    faults = check(header, cs)
    for f in faults:
        print(f"dotnet_declarations_check: {f}")
    if faults:
        return 1
    bad = 0
    for name, mutate, words in MUTATIONS:
        broken = mutate(cs)
        if broken == cs:
            print(f"dotnet_declarations_check: the mutation '{name}' changed nothing")
            bad += 1
            continue
        found = check(header, broken)
        if not any(words in f for f in found):
            print(f"dotnet_declarations_check: {name}: not caught ({found})")
            bad += 1
    if bad == 0:
        print(f"dotnet_declarations_check: ok ({len(header_exports(header))} exports, "
              f"{len(MUTATIONS)} faults caught)")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
