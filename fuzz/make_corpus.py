#!/usr/bin/env python3
"""Writes the fuzzers' seed corpora (fuzz/corpus/<fuzzer>/) from the fixtures of the test suites:
the worked camera names, the live-view frames, the firmware headers and path cases, the
directory entries, and for the two export fuzzers whole stories told in their script format
(exports_harness.cpp, scripted_camera.cpp): a scan, then downloads, a live-view frame, a log,
an upgrade check and file pushes, each answered the way the tests' virtual camera answers.

The command table comes from the usb_cam_command_table program (fuzz/command_table.cpp, built
with the tests: build/usb_cam_command_table by default), which prints the rows the library was
compiled with. Run it again after changing a script format or the table; the files are small and
committed. With --check it writes nothing and fails when the committed seeds differ from what it
would write (ctest's fuzz_corpus_is_current).
Usage: fuzz/make_corpus.py [--check] [--table-program PATH] [output directory, default:
       fuzz/corpus next to this script]
"""
import hashlib
import os
import re
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

HEAD_MAGIC = 0x67023A45
TAIL_MAGIC = 0x98FDC5BA
PKG_MAGIC = 0xCBCBCBCB
DATA_CAPACITY = 0x1C00000
CHUNK = 16384


def le32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


def le16(v):
    return struct.pack("<H", v & 0xFFFF)


def u24(v):
    return struct.pack("<I", v)[:3]


def package(name, image, img_size=None):
    """An image package: magic, 12 zero bytes, img_size, the name, the image."""
    hdr = bytearray(156)
    hdr[0:4] = le32(PKG_MAGIC)
    hdr[16:20] = le32(len(image) if img_size is None else img_size)
    n = name[:136]
    hdr[20 : 20 + len(n)] = n
    return bytes(hdr) + bytes(image)


def pattern(n, seed=0):
    return bytes((i * 31 + seed * 7 + (i >> 8)) & 0xFF for i in range(n))


# The worked names of the image-naming tests, and the names that must not pick a host path.
WORKED_NAMES = [
    b"100IMAGE/PIC_0001.JPG", b"101IMAGE/PIC_0001.JPG", b"102IMAGE/PIC_1999.JPG",
    b"DCIM/101IMAGE/PIC_0123.JPG", b"FLIGHT7/PANORAMA_01.JPG", b"100IMAGE/PIC_0001.RAW",
    b"100image/pic_0001.jpg", b"PIC_0001.JPG", b"100IMAGE/ABCD.JPG", b"100IMAGE/PIC 0001.JPG",
    b"A/B/C/PIC_0001.JPG", b"/100IMAGE/PIC_0001.JPG", b"ABCDEFGH/PIC_0001.JPG",
    b"000IMAGE/PIC_0005.JPG", b"109IMAGE/PIC_0999.JPG", b":9\xffIMAGE/PIC_0999.JPG",
    b".99IMAGE/PIC_0999.JPG", b"!-9IMAGE/PIC_0999.JPG",
]
HOSTILE_NAMES = [
    b"../PIC_00001.JPG", b"./PIC_00001.JPG", b"100IMAGE/..", b"..\\x/PIC_00001.JPG",
    b"100IMAGE/..\\PIC_0001.JPG", b"C:/PIC_00001.JPG", b"100IMAGE/C:PIC_0001.JPG",
    b"100\x01IMAGE/PIC_0001.JPG", b"100IMAGE/PIC\x7f0001.JPG", b"CON/PIC_00001.JPG",
    b"nul.dir/PIC_00001.JPG", b"DCIM/COM1/PIC_00001.JPG", b"100IMAGE/LPT9.X.JPG",
    b"A\\B/C/PIC_00001.JPG", b"CONSOLE/PIC_00001.JPG", b"\xc3\xa9t\xc3\xa9/PIC_00001.JPG",
    b"100IMAGE/ABCDEFGHIJK.JPG", b"100IMAGE/ABCDEFGHIJKL.JPG", b"100IMAGE/PIC_0001234.JPGX",
    b"ABCDEFGHIJKLMNOP/PIC_0001.JPG", b"ABCDEFGHIJKLMNOPQRSTUVWXYZ/100IMAGE/PIC_0001.JPG",
    b"DIR/" + b"/" * 47 + b"PIC_0001.JPG", b"DIR/" + b"/" * 47 + b"PIC_0001.JPGX",
    b"100IMAGE/PIC_0001.JPG/" + b"A" * 114, b"Z" * 136, b"100IMAG\x00/PIC_0001.JPG",
    b"100IMAGE/", b"100IMAGE/" + b"N" * 127,
]


def img_name_seeds():
    dirs = [b"C:\\images", b"/tmp/", b"d" * 100, b""]
    seqs = [0, 7, 0x7FFFFFFF, 123456789]
    out = []
    for i, name in enumerate(WORKED_NAMES + HOSTILE_NAMES):
        flags = i & 0x3F
        out.append(package(name, b"", 1000) + le32(seqs[i % 4]) + bytes([flags]) + dirs[i % 4])
    out.append(bytes(156) + le32(0) + b"\x00")  # no magic
    return out


def frame(w, h, luma, chroma, number=0):
    hdr = le32(w) + le32(h) + le32(number) + le32(0)
    return hdr + bytes(luma) + bytes(chroma)


def liveview_seeds():
    out = []
    # 640 x 480 from a short plane pattern, stretched, exact and one byte short of arriving.
    for flags in (0x01 | (4 << 1), 0x01 | (3 << 1), 0x11 | (4 << 1), 0x21 | (4 << 1),
                  0x31 | (4 << 1)):
        out.append(bytes([flags]) + frame(640, 480, pattern(64), b""))
    out.append(bytes([0x01 | (4 << 1)]) + frame(320, 240, pattern(97), b""))
    # 6 x 2: a row stride of 20, two padding bytes a row.
    out.append(b"\x00" + frame(6, 2, pattern(12), [200, 100, 128, 128, 255, 0]))
    out.append(b"\x00" + frame(2, 2, [128] * 4, [128, 128]))  # all grey
    out.append(b"\x00" + frame(2, 1, [100, 100], [200, 128]))  # R = 200
    out.append(b"\x00" + frame(2, 1, [100, 100], [100, 100]))  # G = 129
    out.append(b"\x00" + frame(2, 1, [255, 0], [255, 0]))  # clamping
    out.append(b"\x00" + frame(4, 4, pattern(16), pattern(8)))
    out.append(b"\x00" + frame(0, 0, b"", b""))
    out.append(b"\x00" + frame(0, 480, b"", b""))
    # Odd widths: the last column has a V but no U byte in its row.
    out.append(b"\x00" + frame(3, 2, pattern(6), pattern(3)))
    out.append(b"\x00" + frame(1, 1, [90], [200]))
    out.append(bytes([0x01 | (4 << 1)]) + frame(129, 5, pattern(37), b""))
    out.append(bytes([0x01 | (3 << 1)]) + frame(639, 479, pattern(61), b""))  # a byte short
    out.append(b"\x00" + frame(6, 3, pattern(18), pattern(11)))  # chroma a byte short
    out.append(b"\x00" + frame(-2, 2, b"", b""))
    out.append(b"\x00" + frame(0x7FFFFFFE, 0x7FFFFFFF, b"", b""))
    out.append(bytes([0x01 | (4 << 1)]) + frame(642, 480, pattern(5), b""))  # too large
    return out


def dir_sort_seeds():
    def entries(pairs):
        return b"".join(le32((hi << 16) | lo) for hi, lo in pairs)

    return [
        le32(4) + entries([(3, 1), (1, 5), (3, 0), (2, 2)]),
        le32(2) + entries([(1, 0), (0x8000, 0)]),
        le32(25) + entries([(i % 7, i) for i in range(25)]),
        le32(20) + entries([(20 - i, i) for i in range(20)]),
        le32(7) + entries([(0xFFFF, 1), (0, 2), (0x7FFF, 3), (0x8001, 4), (5, 5), (5, 6), (1, 7)]),
        le32(0),
        le32(655360),
        le32(655361),
        le32(0xFFFFFFFF) + entries([(1, 1)]),
    ]


def fw_header(func, model, version, size=1220):
    """The first bytes of a firmware file: func_num at 16, fw_model at 20, fw_version at 84."""
    b = bytearray(1220)
    b[16:20] = le32(func)
    b[20 : 20 + len(model[:64])] = model[:64]
    b[84 : 84 + len(version[:64])] = version[:64]
    return bytes(b[:size])


def field(s):
    return (s + bytes(64))[:64]


def firmware_seeds():
    rules = [  # camera model, camera function number, fw_model, func_num
        (b"VKM84-A", 0, b"q71m04", 5), (b"VKM84-A", 1, b"q71m04", 5), (b"VKM84", 1, b"q71m09", 0),
        (b"VKM84", 0, b"q71m09", 0), (b"VKM84", 0, b"q71m04x", 0), (b"VKM84Z", 3, b"OTHER", 9),
        (b"X100-PRO", 2, b"X100", 2), (b"X100", 2, b"X100", 2), (b"X10", 2, b"X100", 2),
        (b"Y100", 2, b"X100", 2), (b"Y100", 2, b"", 2), (b"X100", 2, b"X100", 3),
        (b"VKM8", 0, b"q71m04", 0), (b"", 0, b"", 0), (b"UCAM-S200", 1, b"UCAM-S200", 1),
        (b"M" * 64, 1, b"M" * 64, 1),
    ]
    versions = [(b"V1.2", b"V1.1"), (b"V1.1", b"V1.2"), (b"V1.2", b"V1.2"), (b"V10", b"V9"),
                (b"V\xe9", b"Vz"), (b"", b"V1"), (b"2.1.3", b"2.1.2"), (b"x" * 64, b"x" * 64)]
    paths = [  # directory (None: none), name
        (None, b"/app/sd/update.bin"), (None, b"/app/udisk/a/b.bin"), (b"/app/udisk/fw", b"update.bin"),
        (b"/app/sd", b"update.bin"), (b"/app", b"sd/update.bin"), (b"", b"app/sd/update.bin"),
        (b"/app/sd/", b"update.bin"), (b"C:\\fw", b"update.bin"), (b"/APP/SD/x", b"update.bin"),
        (b"/app/sd/" + b"p" * 121, b"short"), (b"/app/sd/" + b"p" * 122, b"short"),
        (b"d" * 250, b"abcd"), (b"d" * 250, b"abcde"),
    ]
    out = []
    for i, (cam_model, cam_func, fw_model, func_num) in enumerate(rules):
        fv, cv = versions[i % len(versions)]
        d, name = paths[i % len(paths)]
        dir_bytes = b"\xff" if d is None else bytes([len(d)]) + d
        sep = bytes([0x80 if i & 1 else 0])
        out.append(fw_header(func_num, fw_model, fv) + field(cam_model) + le32(cam_func) +
                   field(cv) + dir_bytes + sep + name)
    for i, (d, name) in enumerate(paths):
        dir_bytes = b"\xff" if d is None else bytes([len(d)]) + d
        out.append(fw_header(1, b"X100", b"V1") + field(b"X100") + le32(1) + field(b"V0") +
                   dir_bytes + bytes([0x80 if i & 1 else 0]) + name)
    return out


# ---- the export fuzzers' script (exports_harness.cpp and scripted_camera.cpp) ----

# The table's columns, as the program that prints it (fuzz/command_table.cpp) gives them.
TABLE_COLUMNS = ("code", "name", "dir", "shape", "value", "fixed", "payload", "quirk", "exports")


def command_rows(dump):
    """The rows of the command table, as dicts in the table's order, from the output of the
    usb_cam_command_table program (fuzz/command_table.cpp): one row a line, tab-separated."""
    rows = []
    for line in dump.splitlines():
        fields = line.split("\t")
        assert len(fields) == len(TABLE_COLUMNS), "not a row of the command table: " + repr(line)
        row = dict(zip(TABLE_COLUMNS, fields))
        row["code"], row["fixed"] = int(row["code"]), int(row["fixed"])
        row["exports"] = [e.strip() for e in row["exports"].split(",")]
        rows.append(row)
    assert rows, "the command table program printed no rows"
    return rows


ROWS = []
CODE = {}
GENERATED_GETS = []
GENERATED_SETS = []


def load_table(dump):
    """Takes the command table from the program's output; the export seeds are made from it."""
    global ROWS, CODE, GENERATED_GETS, GENERATED_SETS, OPS, OP, FIRST_LIFECYCLE
    global REINIT, EXIT, INIT
    ROWS = command_rows(dump)
    CODE = {r["name"]: r["code"] for r in ROWS}
    GENERATED_GETS = [r for r in ROWS if r["shape"] in ("GetNumber", "GetString")]
    GENERATED_SETS = [r for r in ROWS if r["shape"] in ("SetFixed", "SetValue")]
    OPS, FIRST_LIFECYCLE = harness_ops()
    OP = {name: i for i, name in enumerate(OPS)}
    REINIT, EXIT, INIT = FIRST_LIFECYCLE, FIRST_LIFECYCLE + 1, FIRST_LIFECYCLE + 2


def op_name(row):
    """A generated export's op: its export's name without the prefix ("get_img_cnt")."""
    return row["exports"][0][len("usb_cam_"):]


def harness_ops(path=os.path.join(HERE, "exports_harness.cpp")):
    """The opcodes in the order the harness's enum Op numbers them: the generated queries at
    kGeneratedGets, the generated set commands at kFirstGeneratedSet, and the lifecycle's
    first byte."""
    text = open(path).read()
    body = re.search(r"enum Op : uint8_t \{(.*?)\};", text, re.S).group(1)
    body = re.sub(r"//[^\n]*", "", body)
    ops = [op_name(r) for r in GENERATED_GETS]
    for entry in (e.strip() for e in body.split(",")):
        if not entry or entry.startswith("kLastGetOp"):
            continue
        name = entry.split("=")[0].strip()
        if name == "kFirstGeneratedSet":
            ops += [op_name(r) for r in GENERATED_SETS]
            continue
        if name in ("kReinit", "kExit", "kInit", "kOpCount"):
            break
        ops.append(re.sub(r"(?<!^)([A-Z])", r"_\1", name[1:]).lower())
    lifecycle = int(re.search(r"kFirstLifecycleByte = (0x[0-9A-Fa-f]+);", text).group(1), 16)
    return ops, lifecycle


OPS = []
OP = {}
FIRST_LIFECYCLE = REINIT = EXIT = INIT = 0


SESSION = b"\x08"  # configuration 3, no kernel driver, the claim works
OUT_OK = b"\xff"  # every byte moved
REPLY = b"\x08"  # a whole structured reply block
ACK_OK = b"\x08"  # a whole acknowledgement counting the chunk
NOT_NULL = b"\x01"
FIRST_SLOT = b"\x00"


class Structured:
    """The scripted camera's decisions when every event takes a decision byte."""

    @staticmethod
    def set_exchange(value=0):
        return SESSION + OUT_OK + REPLY + le32(value)

    @staticmethod
    def get_exchange(value=0, payload=b""):
        return SESSION + OUT_OK + REPLY + le32(value) + bytes([len(payload)]) + payload

    @staticmethod
    def data_exchange(stream, filler=0, fill_byte=0, announce=None, chunks=1):
        """A data reply and its stream: literal bytes, then `filler` bytes of fill_byte."""
        if filler == 0:
            mode = b"\x00"
        elif filler < 0x100000:
            mode = b"\xc0" + u24(filler)
        else:
            mode = b"\xf8" + u24(filler)
        ann = b"\x00" if announce is None else b"\x02" + le32(announce)
        return (SESSION + OUT_OK + REPLY + le32(chunks) + le16(len(stream)) + stream + mode +
                bytes([fill_byte]) + ann + b"\x00\x00")

    @staticmethod
    def scan_camera(sn, renumbered):
        b = SESSION + OUT_OK + REPLY + le32(sn) + b"\x00"  # CMD_GET_SN
        b += OUT_OK + REPLY + le32(0)  # CMD_SET_TIME
        if renumbered:
            b += OUT_OK + REPLY + le32(0)  # CMD_SET_SN
        return b


def scan_op(cameras, structured=True, null_slots=False, list_fails=False):
    """The scan's arguments (slot array, the clock 2024-03-05 14:07:09), then each camera."""
    b = bytes([(0x00 if null_slots else 0x01) | (0xF0 if list_fails else 0)])
    b += bytes([9, 7, 14, 5, 2, 124])
    if list_fails:
        return b
    used = set()
    for sn in cameras:
        keeps = 1 <= sn <= 5 and sn not in used
        slot = sn if keeps else next((k for k in range(1, 6) if k not in used), 0)
        if slot:
            used.add(slot)
        if structured:
            b += Structured.scan_camera(sn, not keeps and slot != 0)
        else:
            b += raw_reply(block(CODE["GET_SN"], sn)) + raw_reply(block(CODE["SET_TIME"], 1))
            if not keeps and slot != 0:
                b += raw_reply(block(CODE["SET_SN"], slot))
    return b


def story(cameras, calls, structured=True, level=0, keyboard=False):
    """Debug level, cameras (bit 7: a keyboard first on the bus), the first scan, the calls."""
    levels = {0: 0, 1: 4, 2: 5, 3: 6}
    head = bytes([levels[level], (len(cameras) - 1) | (0x80 if keyboard else 0)])
    return head + scan_op(cameras, structured) + b"".join(calls)


def export_seeds():
    S = Structured
    img = pattern(1000)
    good = package(b"100IMAGE/PIC_0001.JPG", img)
    seeds = []

    def add(calls, cameras=(1,), level=0, keyboard=False):
        seeds.append(story(list(cameras), calls, True, level, keyboard))

    # Downloads of the worked package: file, data, raw package, and a header held by the host.
    add([bytes([OP["get_img_file"]]) + FIRST_SLOT + b"\x11" + S.data_exchange(good)], level=2)
    add([bytes([OP["get_img_file"]]) + FIRST_SLOT + b"\x12" + S.data_exchange(good)])  # long dir
    add([bytes([OP["get_img_file"]]) + FIRST_SLOT + b"\x13" + S.data_exchange(good)])  # no dir
    add([bytes([OP["get_img_file"]]) + FIRST_SLOT + b"\x12" +  # a path of 128 characters
         S.data_exchange(package(b"FLIGHT7/PANORAMA_01.JPG", img))])
    for name in WORKED_NAMES[:6] + HOSTILE_NAMES[:6]:
        add([bytes([OP["get_img_file"]]) + FIRST_SLOT + b"\x11" +
             S.data_exchange(package(name, pattern(64)))])
    add([bytes([OP["get_img_data"]]) + FIRST_SLOT + b"\xff" + S.data_exchange(good)])
    add([bytes([OP["get_img_data"]]) + FIRST_SLOT + b"\xff" +
         S.data_exchange(package(b"100IMAGE/PIC_0001.JPG", img, 600))])  # claims less
    add([bytes([OP["get_img_data"]]) + FIRST_SLOT + b"\xff" +
         S.data_exchange(package(b"100IMAGE/PIC_0001.JPG", img, 1001))])  # claims more
    add([bytes([OP["get_img_package"]]) + FIRST_SLOT + b"\x01" + S.data_exchange(good)])
    add([bytes([OP["get_img_package"]]) + FIRST_SLOT + b"\x01" +
         S.data_exchange(package(b"100IMAGE/PIC_0001.JPG", b""), filler=40000 - 156, fill_byte=7,
                         announce=40000)])
    add([bytes([OP["get_img_package"]]) + FIRST_SLOT + b"\x01" +
         S.data_exchange(good, announce=DATA_CAPACITY + 1)])  # more than any buffer holds
    add([bytes([OP["parse_img_header"]]) + b"\x00" + good[:156]])
    # A 5,000-byte log; one announced as 40,000 that stops short.
    add([bytes([OP["get_log_file"]]) + FIRST_SLOT + b"\x01" + S.data_exchange(pattern(5000))])
    add([bytes([OP["get_log_file"]]) + FIRST_SLOT + b"\x01" +
         S.data_exchange(pattern(5000), announce=40000)])
    add([bytes([OP["get_log_file"]]) + FIRST_SLOT + b"\x02" + S.data_exchange(pattern(50))])
    # Live-view frames: 6 x 2, 160 x 120 and 640 x 480.
    add([bytes([OP["get_liveview"]]) + FIRST_SLOT + b"\xff" +
         S.data_exchange(frame(6, 2, pattern(12), pattern(6)))])
    add([bytes([OP["get_liveview"]]) + FIRST_SLOT + b"\xff" +
         S.data_exchange(frame(160, 120, pattern(300), b""), filler=160 * 120 + 160 * 60 - 300,
                         fill_byte=0x80)])
    add([bytes([OP["get_liveview"]]) + FIRST_SLOT + b"\xff" +
         S.data_exchange(frame(640, 480, b"", b""), filler=640 * 480 * 3 // 2, fill_byte=0x80)])
    # The directory: a version of 16 characters, 25 entries in three pages.
    entries = [((i * 7) % 5 << 16) | i for i in range(25)]
    pages = b""
    for p in range(3):
        part = entries[10 * p : 10 * p + 10]
        pages += S.get_exchange(0, b"".join(le32(e) for e in part))
    add([bytes([OP["get_dir_info"]]) + FIRST_SLOT + NOT_NULL + NOT_NULL +
         S.get_exchange(0, b"V" * 16) + S.get_exchange(25) + pages])
    add([bytes([OP["get_dir_info"]]) + FIRST_SLOT + NOT_NULL + NOT_NULL +
         S.get_exchange(0, b"V" * 17)])
    # The upgrade check: newer firmware for the camera's model and function number.
    fw = fw_header(1, b"UCAM-S200", b"2.1.3")
    add([bytes([OP["check_upgrade"]]) + FIRST_SLOT + b"\x05" + le16(len(fw)) + fw +
         S.get_exchange(0, b"UCAM-S200") + S.get_exchange(1) + S.get_exchange(0, b"2.1.2")],
        level=2)
    add([bytes([OP["check_upgrade"]]) + FIRST_SLOT + b"\x3d" + le16(len(fw)) + fw])  # too long
    vkm = fw_header(0, b"q71m04", b"2")
    add([bytes([OP["check_upgrade"]]) + FIRST_SLOT + b"\x01" + le16(len(vkm)) + vkm +
         S.get_exchange(0, b"VKM84-A") + S.get_exchange(0)])
    # File pushes of 0, 1, 16384 and 16385 bytes, 3 chunks with the third miscounted.
    for size_index, chunks in ((0, 0), (1, 1), (3, 1), (4, 2)):
        push = SESSION + OUT_OK + OUT_OK + (OUT_OK + ACK_OK) * chunks
        add([bytes([OP["system_upgrade"]]) + FIRST_SLOT + bytes([0x20 | size_index]) + push],
            level=2)
    add([bytes([OP["system_upgrade"]]) + FIRST_SLOT + b"\xe1" + SESSION])  # path too long
    push = SESSION + OUT_OK + OUT_OK + (OUT_OK + ACK_OK) * 2 + OUT_OK + b"\x10\xff"
    add([bytes([OP["system_upgrade"]]) + FIRST_SLOT + bytes([0x20 | 5]) + push])
    # Control and status, one of each, then the same on a camera that stopped answering.
    # The generated set commands: a value argument for SetValue, none for SetFixed.
    calls = []
    for row in GENERATED_SETS:
        args = le32(12) if row["shape"] == "SetValue" else b""
        calls.append(bytes([OP[op_name(row)]]) + FIRST_SLOT + args + S.set_exchange())
    for name, args, exchanges in (
            ("set_exposure", le32(100) + le32(200), 2),
            ("set_prepare_img", le32(7) + le32(513) + le32(0xFFFFFFFF), 2),
            ("set_clean_all", b"", 1), ("set_clean", le32(12), 1),
            ("set_clean_idx_cnt", le32(5) + le32(3), 1)):
        calls.append(bytes([OP[name]]) + FIRST_SLOT + args + S.set_exchange() * exchanges)
    add(calls)
    # The generated queries: numbers, and strings of 6 and of 64 characters.
    calls = []
    strings = [b"V2.1.7", b"M" * 64]
    for row in GENERATED_GETS:
        if row["shape"] == "GetNumber":
            calls.append(bytes([OP[op_name(row)]]) + FIRST_SLOT + NOT_NULL + le32(12345) +
                         S.get_exchange(42))
        else:
            calls.append(bytes([OP[op_name(row)]]) + FIRST_SLOT + NOT_NULL +
                         S.get_exchange(0, strings[len(calls) % 2]))
    calls.append(bytes([OP["get_exposure"]]) + FIRST_SLOT + NOT_NULL + NOT_NULL + le32(1) +
                 le32(2) + S.get_exchange(10) + S.get_exchange(20))
    add(calls)
    add([bytes([OP["set_fault"], 0, 1]), bytes([OP["get_img_cnt"]]) + FIRST_SLOT + NOT_NULL +
         le32(5) + SESSION, bytes([OP["set_fault"], 0, 2]),
         bytes([OP["get_img_cnt"]]) + FIRST_SLOT + NOT_NULL + le32(5)])
    # A keyboard on the bus; an enumeration that fails.
    add([bytes([OP["get_img_cnt"]]) + FIRST_SLOT + NOT_NULL + le32(0) + S.get_exchange(3)],
        keyboard=True)
    add([bytes([OP["scan"]]) + scan_op([], list_fails=True),
         bytes([OP["get_img_cnt"]]) + FIRST_SLOT + NOT_NULL + le32(0)])
    # Two cameras that both store 2; a rescan; a failing lock; the lifecycle.
    add([bytes([OP["get_img_cnt"]]) + b"\x01" + NOT_NULL + le32(0) + S.get_exchange(3),
         bytes([OP["scan"]]) + scan_op([2, 2])[0:] ], cameras=(2, 2))
    add([bytes([OP["lock_fails_next"]]), bytes([OP["get_img_file"]]) + FIRST_SLOT + b"\x11",
         bytes([OP["lock_fails_next"]]), bytes([OP["get_dir_info"]]) + FIRST_SLOT + b"\x01\x01"])
    # The lifecycle (one init, exit or both a story): calls after exit, and after an init that
    # ran out of memory for its second buffer.
    add([bytes([EXIT]), bytes([OP["get_img_file"]]) + FIRST_SLOT + b"\x11",
         bytes([OP["scan"]]) + scan_op([])])
    add([bytes([REINIT, 0x02]), bytes([OP["scan"]]) + scan_op([1]),
         bytes([OP["get_img_data"]]) + FIRST_SLOT + b"\xff" + SESSION,
         bytes([OP["get_liveview"]]) + FIRST_SLOT + b"\xff" + SESSION,
         bytes([OP["system_upgrade"]]) + FIRST_SLOT + b"\x21" + SESSION])
    add([bytes([INIT]), bytes([OP["get_liveview"]]) + FIRST_SLOT + b"\xff" +
         S.data_exchange(frame(2, 2, [128] * 4, [128, 128]))])
    return seeds


def raw_reply(blk):
    return bytes([len(blk)]) + blk


def block(command, value, payload=b"", length=64):
    p = (payload + bytes(64))[:64]
    set = any(r["code"] == command and r["dir"] == "Set" for r in ROWS)
    return (le32(HEAD_MAGIC) + le32(0x123 if set else 0xABC) + le32(command) +
            le32(value) + le32(length) + p + le32(TAIL_MAGIC))


def reply_seeds():
    seeds = []

    def add(calls, cameras=(1,)):
        seeds.append(story(list(cameras), calls, structured=False))

    for row in (r for r in GENERATED_GETS if r["shape"] == "GetNumber"):
        name, code = op_name(row), row["code"]
        add([bytes([OP[name]]) + FIRST_SLOT + NOT_NULL + le32(12345) + raw_reply(block(code, 7))])
        # 12 bytes: the reply stops before its value; 14: it reaches half of it.
        add([bytes([OP[name]]) + FIRST_SLOT + NOT_NULL + le32(12345) + raw_reply(block(code, 7)[:12])])
        add([bytes([OP[name]]) + FIRST_SLOT + NOT_NULL + le32(12345) + raw_reply(block(code, 7)[:14])])
        add([bytes([OP[name]]) + FIRST_SLOT + NOT_NULL + le32(12345) + b"\x00"])
    add([bytes([OP["get_exposure"]]) + FIRST_SLOT + NOT_NULL + NOT_NULL + le32(1) + le32(2) +
         raw_reply(block(CODE["GET_EXPOSURE_1"], 10)) +
         raw_reply(block(CODE["GET_EXPOSURE_2"], 20)[:10])])
    # The generated string queries: whole replies and replies cut inside their payload.
    for payload in (b"V2.1.7", b"M" * 64, b"", b"A" * 63):
        for i, row in enumerate(r for r in GENERATED_GETS if r["shape"] == "GetString"):
            reply = block(row["code"], 0, payload)
            add([bytes([OP[op_name(row)]]) + FIRST_SLOT + NOT_NULL +
                 raw_reply(reply if i % 2 else reply[:40])])
    # Directory: 25 entries, pages of 10, 10 and 5; the last page cut short; 17-character version.
    entries = [((i * 7) % 5 << 16) | i for i in range(25)]
    pages = b"".join(raw_reply(block(CODE["GET_IMG_DIR_INFO"], 0, b"".join(le32(e) for e in entries[p:p + 10])))
                     for p in (0, 10, 20))
    head = bytes([OP["get_dir_info"]]) + FIRST_SLOT + NOT_NULL + NOT_NULL
    add([head + raw_reply(block(CODE["GET_DEV_VER"], 0, b"V" * 16)) + raw_reply(block(CODE["GET_IMG_DIR_INFO"], 25)) + pages])
    add([head + raw_reply(block(CODE["GET_DEV_VER"], 0, b"V" * 16)) + raw_reply(block(CODE["GET_IMG_DIR_INFO"], 25)) + pages[:-30]])
    add([head + raw_reply(block(CODE["GET_DEV_VER"], 0, b"V" * 17))])
    add([head + raw_reply(block(CODE["GET_DEV_VER"], 0)) + raw_reply(block(CODE["GET_IMG_DIR_INFO"], 0))])
    add([head + raw_reply(block(CODE["GET_DEV_VER"], 0)) + raw_reply(block(CODE["GET_IMG_DIR_INFO"], 655361))])
    # Upgrade checks.
    fw = fw_header(1, b"UCAM-S200", b"2.1.3")
    for cam_model, func, version in ((b"UCAM-S200", 1, b"2.1.2"), (b"UCAM-S200", 1, b"2.1.3"),
                                     (b"UCAM-S200", 2, b""), (b"VKM84", 0, b"2.1.4")):
        add([bytes([OP["check_upgrade"]]) + FIRST_SLOT + b"\x05" + le16(len(fw)) + fw +
             raw_reply(block(CODE["GET_MODEL"], 0, cam_model)) + raw_reply(block(CODE["GET_CAM_TYPE"], func)) +
             raw_reply(block(CODE["GET_DEV_VER"], 0, version))])
    # Scans: one camera storing 3; two storing 2; six cameras; numbers outside 1..5.
    add([], cameras=(3,))
    add([], cameras=(2, 2))
    add([], cameras=(1, 2, 3, 4, 5, 1))
    add([], cameras=(0, 7, 241, -1))
    add([bytes([OP["scan"]]) + scan_op([5, 5, 5], structured=False)], cameras=(5, 5, 5))
    return seeds


def write(outdir, fuzzer, seeds):
    d = os.path.join(outdir, fuzzer)
    os.makedirs(d, exist_ok=True)
    for old in os.listdir(d):
        os.remove(os.path.join(d, old))
    for s in seeds:
        name = hashlib.sha1(s).hexdigest()
        with open(os.path.join(d, name), "wb") as f:
            f.write(s)
    print(f"{fuzzer}: {len(seeds)} seeds")


SEEDS = (
    ("img_name_fuzz", img_name_seeds),
    ("liveview_fuzz", liveview_seeds),
    ("dir_sort_fuzz", dir_sort_seeds),
    ("firmware_fuzz", firmware_seeds),
    ("exports_fuzz", export_seeds),
    ("reply_fuzz", reply_seeds),
)


def differences(outdir, fuzzer, seeds):
    """What the committed seeds of one fuzzer lack or hold beyond `seeds`."""
    d = os.path.join(outdir, fuzzer)
    have = set(os.listdir(d)) if os.path.isdir(d) else set()
    want = {hashlib.sha1(s).hexdigest() for s in seeds}
    return ([f"{fuzzer}: missing {n}" for n in sorted(want - have)] +
            [f"{fuzzer}: not made from the fixtures: {n}" for n in sorted(have - want)])


def main():
    args = sys.argv[1:]
    check = "--check" in args
    args = [a for a in args if a != "--check"]
    program = os.path.join(HERE, "..", "build", "usb_cam_command_table")
    if len(args) >= 2 and args[0] == "--table-program":
        program = args[1]
        args = args[2:]
    if not os.path.exists(program):
        sys.exit(f"{program}: no such program; build it first "
                 "(cmake --build build --target usb_cam_command_table) or name it with "
                 "--table-program PATH")
    load_table(subprocess.run([program], check=True, capture_output=True, text=True).stdout)
    outdir = args[0] if args else os.path.join(HERE, "corpus")
    if check:
        found = [line for fuzzer, seeds in SEEDS for line in differences(outdir, fuzzer, seeds())]
        for line in found:
            print(line)
        print(f"{outdir}: " + ("differs from the fixtures; run fuzz/make_corpus.py" if found
                               else "every seed as the fixtures and the command table make it"))
        sys.exit(1 if found else 0)
    for fuzzer, seeds in SEEDS:
        write(outdir, fuzzer, seeds())


if __name__ == "__main__":
    main()
