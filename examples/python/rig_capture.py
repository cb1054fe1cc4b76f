#!/usr/bin/env python3
"""Fire every camera of a rig at one instant over MQTT, as `usbcam rig capture` does, with nothing
but Debian's python3-paho-mqtt: the agents' retained states say who is online, one command on
usbcam/<rig>/cmd carries the fire time, and each agent answers on usbcam/<rig>/<host>/reply/<id>.

    rig_capture.py --broker HOST:PORT --rig NAME [--user U --password-file F] [--tls-ca F]
                   [--ahead SECONDS] [--download] [--json]

Prints each camera's fire offset and the spread; exit 0 when every online camera fired.
"""
import argparse
import json
import sys
import threading
import time
import uuid

import paho.mqtt.client as mqtt

VERSION = 1


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--broker", required=True, help="HOST:PORT")
    ap.add_argument("--rig", required=True)
    ap.add_argument("--user")
    ap.add_argument("--password-file")
    ap.add_argument("--tls-ca")
    ap.add_argument("--ahead", type=float, default=0.5, help="seconds from now to fire")
    ap.add_argument("--download", action="store_true")
    ap.add_argument("--timeout", type=float, default=10)
    ap.add_argument("--json", action="store_true")
    a = ap.parse_args()
    host, _, port = a.broker.rpartition(":")
    base = f"usbcam/{a.rig}"
    cmd_id = "py" + uuid.uuid4().hex[:12]

    states, replies = {}, {}
    lock = threading.Condition()

    def on_message(_c, _u, msg):
        parts = msg.topic.split("/")
        try:
            body = json.loads(msg.payload)
        except ValueError:
            return
        if body.get("v") != VERSION or len(parts) < 4:
            return
        with lock:
            if parts[3] == "state":
                states[parts[2]] = body.get("state")
            elif parts[3] == "reply" and len(parts) == 5 and parts[4] == cmd_id:
                replies[parts[2]] = body
            lock.notify_all()

    client = mqtt.Client(client_id="rig-capture-" + cmd_id)
    if a.user:
        password = None
        if a.password_file:
            with open(a.password_file) as f:
                password = f.readline().rstrip("\r\n")
        client.username_pw_set(a.user, password)
    if a.tls_ca:
        client.tls_set(ca_certs=a.tls_ca)
    client.on_message = on_message
    connected = threading.Event()
    client.on_connect = lambda c, u, f, rc: connected.set() if rc == 0 else None
    client.connect(host, int(port))
    client.subscribe([(f"{base}/+/state", 1), (f"{base}/+/reply/#", 1)])
    client.loop_start()
    try:
        if not connected.wait(a.timeout):
            print("the broker did not take the connection", file=sys.stderr)
            return 1
        time.sleep(0.4)  # the retained states arrive just after the subscription
        with lock:
            online = sorted(h for h, s in states.items() if s == "online")
        if not online:
            print(f"no agent of rig {a.rig} is online", file=sys.stderr)
            return 3
        at_us = int((time.time() + a.ahead) * 1e6)
        client.publish(f"{base}/cmd", json.dumps({
            "v": VERSION, "id": cmd_id, "op": "capture", "at_us": at_us,
            "download": a.download, "hosts": {h: [] for h in online}}), qos=1)
        with lock:
            lock.wait_for(lambda: all(h in replies for h in online), a.ahead + a.timeout)
            got = dict(replies)
    finally:
        client.loop_stop()
        client.disconnect()

    cameras = [(h, c) for h in online if h in got for c in got[h].get("cameras", [])]
    fired = [(h, c["slot"], c["offset_us"] / 1000.0) for h, c in cameras
             if c.get("result") == 0 and "offset_us" in c]
    offsets = [o for _, _, o in fired]
    spread = max(offsets) - min(offsets) if offsets else 0.0
    silent = [h for h in online if h not in got]
    if a.json:
        print(json.dumps({"fired": len(fired), "cameras": len(cameras), "spread_ms": spread,
                          "no_answer": silent,
                          "offsets": [{"host": h, "slot": s, "offset_ms": o} for h, s, o in fired],
                          "files": [dict(f, host=h) for h in online if h in got
                                    for f in got[h].get("files", [])]}, indent=2))
    else:
        for h, s, o in fired:
            print(f"{h} slot {s}: {o:+.3f} ms")
        print(f"{len(fired)} of {len(cameras)} cameras fired; spread {spread:.3f} ms")
        for h in silent:
            print(f"{h}: no answer", file=sys.stderr)
    return 0 if fired and len(fired) == len(cameras) and not silent else 1


if __name__ == "__main__":
    sys.exit(main())
