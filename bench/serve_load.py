#!/usr/bin/python3
"""Load on `usbcam serve`, bounded and on loopback only (the figures for docs/serve.md).

1. Live view: VIEWERS MJPEG viewers of each of 3 virtual cameras for SECONDS. Reports each
   viewer's frames a second (min, median), the frames read from each camera against the frames
   the viewers were handed (one read per frame whatever the number of viewers), and the server's
   resident memory over the run.
2. API under a pull: a pull of every camera's images starts, and REQUESTS API calls go out at
   once while it runs. Reports how many were answered (and with what), the slowest answer, and
   whether the pull saved every image with every event, in order.

Usage: bench/serve_load.py BUILD_DIR [--seconds 60] [--viewers 20] [--requests 200]
       [--images 100]
"""
import argparse
import http.client
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

TOKEN = "load-test"


def auth():
    return {"Authorization": "Bearer " + TOKEN}


def start_server(usbcam, root, virtual_dir, extra=()):
    proc = subprocess.Popen(
        [usbcam, "--virtual", "3", "--virtual-dir", virtual_dir, "serve", "--listen", "127.0.0.1:0",
         "--token", TOKEN, "--root", root, "--watch-interval", "5", *extra],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    deadline = time.time() + 20
    while time.time() < deadline:
        line = proc.stdout.readline()
        if "listening on http://127.0.0.1:" in line:
            return proc, int(line.rsplit(":", 1)[1].strip("/\n"))
    proc.kill()
    raise RuntimeError("the server did not start")


def stop_server(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        return proc.wait(timeout=15)
    except subprocess.TimeoutExpired:
        proc.kill()
        return proc.wait()


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def get_json(port, path, method="GET", body=None, timeout=30):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    headers = auth()
    if body is not None:
        headers["Content-Type"] = "application/json"
    c.request(method, path, body=json.dumps(body) if body is not None else None, headers=headers)
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, (json.loads(data) if data[:1] in (b"{", b"[") else data)


def viewer(port, slot, until, out):
    """Reads one camera's MJPEG stream until `until`; appends (frames, highest frame number)."""
    frames = 0
    highest = 0
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        c.request("GET", "/api/v1/cameras/%d/live.mjpeg" % slot, headers=auth())
        r = c.getresponse()
        buf = b""
        while time.time() < until:
            chunk = r.read1(65536)
            if not chunk:
                break
            buf += chunk
            while True:
                head_end = buf.find(b"\r\n\r\n")
                if head_end < 0:
                    break
                head = buf[:head_end].decode("latin-1")
                length = int(head.split("Content-Length: ")[1].split("\r\n")[0])
                if len(buf) < head_end + 4 + length + 2:
                    break
                highest = max(highest, int(head.split("X-Frame: ")[1].split("\r\n")[0]))
                buf = buf[head_end + 4 + length + 2:]
                frames += 1
        c.close()
    except (OSError, http.client.HTTPException) as e:
        print("viewer of slot %d: %s" % (slot, e), file=sys.stderr)
    out.append((slot, frames, highest))


def make_images(folder, count):
    """count JPEGs of noise (about 1 MiB each) for each of the 3 cameras."""
    import numpy
    from PIL import Image
    rng = numpy.random.default_rng(1)
    for cam in (1, 2, 3):
        os.makedirs(os.path.join(folder, str(cam)), exist_ok=True)
        for i in range(count):
            px = rng.integers(0, 256, (600, 800, 3), dtype=numpy.uint8)
            Image.fromarray(px).save(os.path.join(folder, str(cam), "PIC_%04d.JPG" % (i + 1)),
                                     quality=90)


def live_phase(usbcam, work, seconds, viewers):
    proc, port = start_server(usbcam, os.path.join(work, "root-live"), os.path.join(work, "cams"))
    try:
        before = get_json(port, "/api/v1/stats")[1]["live"]
        until = time.time() + seconds
        results = []
        threads = [threading.Thread(target=viewer, args=(port, slot, until, results))
                   for slot in (1, 2, 3) for _ in range(viewers)]
        for t in threads:
            t.start()
        rss = []
        while time.time() < until:
            time.sleep(min(5, max(0.1, until - time.time())))
            rss.append(rss_kib(proc.pid))
        for t in threads:
            t.join(timeout=30)
        after = get_json(port, "/api/v1/stats")[1]["live"]
    finally:
        code = stop_server(proc)
    fps = sorted(f / seconds for _, f, _ in results)
    print("live view: %d viewers (%d of each of 3 cameras), %d s" % (len(results), viewers, seconds))
    print("  frames a second per viewer: min %.1f, median %.1f, max %.1f"
          % (fps[0], statistics.median(fps), fps[-1]))
    for slot in (1, 2, 3):
        read = after[str(slot)]["frames_read"] - before.get(str(slot), {}).get("frames_read", 0)
        handed = sum(f for s, f, _ in results if s == slot)
        highest = max(h for s, _, h in results if s == slot)
        print("  camera %d: %d frames read from the camera, %d handed to %d viewers "
              "(%.2f reads a frame shown; the highest frame number %d)"
              % (slot, read, handed, viewers, read / max(1, highest), highest))
    print("  resident memory every 5 s (MiB): " + " ".join("%.1f" % (r / 1024) for r in rss))
    print("  server exit code %d" % code)
    return fps[0], rss


def api_phase(usbcam, work, requests, images):
    root = os.path.join(work, "root-api")
    proc, port = start_server(usbcam, root, os.path.join(work, "cams"))
    try:
        start_id = get_json(port, "/api/v1/stats")[1]["last_event"]
        status, job = get_json(port, "/api/v1/pull", "POST", {})
        assert status == 202, job
        paths = ["/api/v1/cameras", "/api/v1/stats", "/api/v1/files", "/api/v1/jobs",
                 "/api/v1/cameras/2", "/api/v1/cameras/3/live.jpg", "/api/v1/openapi.json",
                 "/api/v1/jobs/%d" % job["id"]]
        answers = []
        lock = threading.Lock()
        barrier = threading.Barrier(requests)

        def one(i):
            barrier.wait(timeout=30)
            t0 = time.time()
            try:
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
                c.request("GET", paths[i % len(paths)], headers=auth())
                r = c.getresponse()
                r.read()
                c.close()
                result = r.status
            except (OSError, http.client.HTTPException) as e:
                result = str(e)
            with lock:
                answers.append((result, time.time() - t0, time.time()))

        pull_end = []

        def follow():
            deadline = time.time() + 300
            while time.time() < deadline:
                if get_json(port, "/api/v1/jobs/%d" % job["id"])[1]["state"] != "running":
                    break
                time.sleep(0.05)
            pull_end.append(time.time())

        follower = threading.Thread(target=follow)
        follower.start()
        t0 = time.time()
        threads = [threading.Thread(target=one, args=(i,)) for i in range(requests)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=120)
        spent = time.time() - t0
        follower.join(timeout=310)
        running = "%.2f s after the requests went out" % (pull_end[0] - t0) if pull_end else "?"
        state = get_json(port, "/api/v1/jobs/%d" % job["id"])[1]["state"]
        # Every event since the pull began, read back through Last-Event-ID.
        end_id = get_json(port, "/api/v1/stats")[1]["last_event"]
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        c.request("GET", "/api/v1/events", headers={**auth(), "Last-Event-ID": str(start_id)})
        r = c.getresponse()
        text = b""
        while text.count(b"\nid: ") + text.startswith(b"id: ") < end_id - start_id:
            chunk = r.read1(65536)
            if not chunk:
                break
            text += chunk
        c.close()
    finally:
        code = stop_server(proc)
    ids = [int(line[4:]) for line in text.decode().split("\n") if line.startswith("id: ")]
    saved = text.count(b"event: image.saved")
    files = sum(len(f) for _, _, f in os.walk(root))
    ok = sum(1 for s, _, _ in answers if s == 200)
    during = sum(1 for _, _, at in answers if pull_end and at < pull_end[0])
    print("API under a pull: %d requests at once while %d cameras x %d images were pulled"
          % (requests, 3, images))
    print("  answered: %d of %d with 200 (others: %s) in %.2f s, %d of them while the pull ran; "
          "the slowest %.2f s; the pull ended %s"
          % (ok, len(answers), sorted({str(s) for s, _, _ in answers if s != 200}) or "none",
             spent, during, max(t for _, t, _ in answers), running))
    print("  the pull: %s; %d files written, %d image.saved events; event numbers %s"
          % (state, files, saved,
             "contiguous" if ids == list(range(start_id + 1, start_id + 1 + len(ids)))
             else "NOT contiguous"))
    print("  server exit code %d" % code)
    return ok == requests and files == 3 * images and saved == 3 * images


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("build")
    ap.add_argument("--seconds", type=int, default=60)
    ap.add_argument("--viewers", type=int, default=20)
    ap.add_argument("--requests", type=int, default=200)
    ap.add_argument("--images", type=int, default=100)
    args = ap.parse_args()
    usbcam = os.path.join(args.build, "tools", "usbcam")
    with tempfile.TemporaryDirectory(prefix="usbcam-serve-load-") as work:
        make_images(os.path.join(work, "cams"), args.images)
        min_fps, _ = live_phase(usbcam, work, args.seconds, args.viewers)
        api_ok = api_phase(usbcam, work, args.requests, args.images)
    print("result: %s" % ("every viewer >= 10 fps, every request answered, every image saved"
                          if min_fps >= 10 and api_ok else "a target was missed"))
    return 0 if min_fps >= 10 and api_ok else 1


if __name__ == "__main__":
    sys.exit(main())
