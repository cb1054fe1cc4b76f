#!/bin/bash
# A rig of three hosts on one machine: network namespaces made here (a bridge in a hub
# namespace, one veth pair per host), mosquitto with passwords and an ACL in one, an agent with
# five virtual cameras in each of three others, the controller in a fifth. Checks that the
# controller sees 15 cameras, that a capture fires all 15 and brings 15 images home byte for byte,
# prints the cross-host spread, that upgrade --check-only gives 15 verdicts and a real upgrade
# pushes where the file is newer (the versions checked after); then cuts h3 off for 10 s with
# nftables. Everything it starts is bounded by timeout and stopped, and the namespaces are
# deleted, on every way out. Exit 77 (skipped) only where namespaces cannot be made.
# Usage: three_hosts.sh PATH/TO/usbcam
set -u
USBCAM=$1
P=uc29-$$
NAMES=(brk h1 h2 h3 ctl)
PIDS=()
DIR=$(mktemp -d /tmp/usbcam-three-hosts-XXXXXX)
chmod 755 "$DIR"

cleanup() {
    for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null; done
    for n in hub "${NAMES[@]}"; do ip netns del "$P-$n" 2>/dev/null; done
    rm -rf "$DIR"
}
trap cleanup EXIT

if [ "$(id -u)" != 0 ] || ! ip netns add "$P-hub" 2>/dev/null; then
    echo "skipped: network namespaces cannot be made here (needs root and ip netns)"
    exit 77
fi
hub() { ip netns exec "$P-hub" "$@"; }
hub ip link set lo up
hub ip link add br0 type bridge
hub ip link set br0 up
i=1
for n in "${NAMES[@]}"; do
    ip netns add "$P-$n"
    hub ip link add "v$n" type veth peer name eth0 netns "$P-$n"
    hub ip link set "v$n" master br0 up
    ip netns exec "$P-$n" ip link set lo up
    ip netns exec "$P-$n" ip addr add "10.29.0.$i/24" dev eth0
    ip netns exec "$P-$n" ip link set eth0 up
    i=$((i + 1))
done

fail() {
    echo "FAILED: $*"
    for f in "$DIR"/*.err "$DIR"/broker.log; do [ -s "$f" ] && { echo "== $f"; tail -20 "$f"; }; done
    exit 1
}

# The broker: each agent's user writes only under its host, only ctl sends commands.
: >"$DIR/passwd"
for u in ctl h1 h2 h3; do
    mosquitto_passwd -b "$DIR/passwd" "$u" "$u-secret" || fail "mosquitto_passwd"
    echo "$u-secret" >"$DIR/$u.pw"
done
cat >"$DIR/acl" <<ACL
user ctl
topic write usbcam/+/cmd
topic read usbcam/#
pattern write usbcam/+/%u/#
pattern read usbcam/+/cmd
ACL
cat >"$DIR/broker.conf" <<CONF
listener 1883 10.29.0.1
persistence false
set_tcp_nodelay true
allow_anonymous false
password_file $DIR/passwd
acl_file $DIR/acl
CONF
ip netns exec "$P-brk" timeout 300 mosquitto -c "$DIR/broker.conf" >"$DIR/broker.log" 2>&1 &
PIDS+=($!)

broker=(--broker mqtt://10.29.0.1:1883 --rig booth)
for h in h1 h2 h3; do
    ip netns exec "$P-$h" timeout 300 "$USBCAM" --virtual 5 agent "${broker[@]}" --id "$h" \
        --user "$h" --password-file "$DIR/$h.pw" --root "$DIR/$h" >"$DIR/$h.out" 2>"$DIR/$h.err" &
    PIDS+=($!)
done
for h in h1 h2 h3; do
    for _ in $(seq 100); do grep -q "agent $h" "$DIR/$h.out" 2>/dev/null && break; sleep 0.1; done
    grep -q "agent $h" "$DIR/$h.out" || fail "agent $h did not start"
done

rig() {
    local sub=$1
    shift
    ip netns exec "$P-ctl" timeout 120 "$USBCAM" --json rig "$sub" "${broker[@]}" --user ctl \
        --password-file "$DIR/ctl.pw" "$@" 2>"$DIR/rig.err"
}
field() { python3 -c "import json,sys; d=json.load(sys.stdin); print(eval(sys.argv[1]))" "$1"; }

rig status >"$DIR/status.json" || fail "rig status exited $?"
cameras=$(field 'sum(len(h["cameras"]) for h in d["hosts"] if h["state"] == "online")' \
    <"$DIR/status.json")
[ "$cameras" = 15 ] || fail "rig status listed $cameras cameras, not 15"
echo "rig status: 15 cameras on 3 hosts"
field '"; ".join("%s clock %+.3f ms, rtt %.3f ms" % (h["host"], h["clock_offset_ms"], h["rtt_ms"]) for h in d["hosts"])' \
    <"$DIR/status.json"

rig capture --download --collect "$DIR/home" >"$DIR/capture.json" || fail "rig capture exited $?"
fired=$(field 'd["fired"]' <"$DIR/capture.json")
fetched=$(field 'd["collected"]["fetched"]' <"$DIR/capture.json")
[ "$fired" = 15 ] || fail "$fired cameras fired, not 15"
[ "$fetched" = 15 ] || fail "$fetched images collected, not 15"
for h in h1 h2 h3; do
    diff -r "$DIR/$h" "$DIR/home/$h" >/dev/null || fail "the images of $h differ from what came home"
done
find "$DIR" -name '*.part' | grep -q . && fail "a .part file was left"
echo "rig capture: 15 fired, 15 images home, identical to the agents' files"
field '"spread %.3f ms over %d cameras, latest host %s" % (d["spread_ms"], d["fired"], d["late_host"])' \
    <"$DIR/capture.json"
# Each agent pulls all its cameras hold (three pictures each and the capture): the captured
# images are on the agents and at home already, so 45 are pulled and fetched, 15 found there.
rig pull --collect "$DIR/home" >"$DIR/pull.json" || fail "rig pull exited $?"
counts=$(field '"%d %d %d %d" % (d["pulled"], d["same"], d["collected"]["fetched"], d["collected"]["present"])' \
    <"$DIR/pull.json")
[ "$counts" = "45 15 45 15" ] || fail "rig pull: pulled, same, fetched, present $counts, not 45 15 45 15"
for h in h1 h2 h3; do
    diff -r "$DIR/$h" "$DIR/home/$h" >/dev/null || fail "the images of $h differ from what came home"
done
find "$DIR" -name '*.part' | grep -q . && fail "a .part file was left"
echo "rig pull: 45 pulled and home, the 15 captured found there"

python3 - "$DIR/fw.bin" <<'PY'
import sys
f = bytearray(40000)
f[16] = 1                       # function number 1
f[20:29] = b"UCAM-S200"         # model
f[84:89] = b"2.1.3"             # version
for i in range(1220, len(f)):   # past the header
    f[i] = (i * 7) & 255
open(sys.argv[1], "wb").write(f)
PY
rig upgrade "$DIR/fw.bin" --check-only >"$DIR/upgrade.json" || fail "rig upgrade --check-only exited $?"
verdicts=$(field 'd["verdicts"]' <"$DIR/upgrade.json")
[ "$verdicts" = 15 ] || fail "$verdicts verdicts, not 15"
echo "rig upgrade --check-only: 15 verdicts"
# The push itself: each camera the file is newer for takes it and runs 2.1.3 afterwards; the
# others keep their version.
rig upgrade "$DIR/fw.bin" >"$DIR/push.json" || fail "rig upgrade exited $?"
rig status >"$DIR/after.json" || fail "rig status after the push exited $?"
python3 - "$DIR/status.json" "$DIR/push.json" "$DIR/after.json" <<'PY' || fail "the push"
import json, sys
before, push, after = (json.load(open(p)) for p in sys.argv[1:4])
def versions(d):
    return {(h["host"], c["slot"]): c["version"] for h in d["hosts"] for c in h["cameras"]}
def key(v):
    return tuple(int(x) for x in v.split("."))
want = {k: ("2.1.3" if key(v) < key("2.1.3") else v) for k, v in versions(before).items()}
verdicts = sum(len(h["cameras"]) for h in push["hosts"])
newer = sum(1 for v in versions(before).values() if key(v) < key("2.1.3"))
assert verdicts == 15, f"{verdicts} verdicts, not 15"
assert push["pushed"] == newer, f"{push['pushed']} pushed, not {newer}"
assert versions(after) == want, f"versions after the push: {versions(after)}"
print(f"rig upgrade: 15 verdicts, {newer} pushed, every version as it should be after")
PY

# h3 cut off for 10 s (nftables in its own namespace drops everything on its link): the
# controller reports it missing after its timeout, and the others fire.
cut_at=$(date +%s.%N)
ip netns exec "$P-h3" nft -f - <<NFT || fail "nft"
table inet cut {
    chain in { type filter hook input priority 0; policy accept; iifname "eth0" drop; }
    chain out { type filter hook output priority 0; policy accept; oifname "eth0" drop; }
}
NFT
rig capture --timeout 2 >"$DIR/cut.json"
rc=$?
[ "$rc" = 1 ] || fail "capture with h3 cut off exited $rc, not 1"
grep -q "h3: no answer" "$DIR/rig.err" || fail "h3 not reported: $(cat "$DIR/rig.err")"
fired=$(field 'd["fired"]' <"$DIR/cut.json")
[ "$fired" = 10 ] || fail "$fired cameras fired with h3 cut off, not 10"
echo "rig capture with h3 cut off: 10 fired, h3 reported missing"
sleep "$(python3 -c "import time; print(max(0, 10 - (time.time() - $cut_at)))")"
ip netns exec "$P-h3" nft delete table inet cut
# Back on the network, h3 does not fire the capture it missed (its instant passed), and the next
# capture fires all 15.
for _ in $(seq 30); do
    rig capture --timeout 2 >"$DIR/back.json" && break
    sleep 1
done
fired=$(field 'd["fired"]' <"$DIR/back.json")
[ "$fired" = 15 ] || fail "$fired cameras fired after the partition, not 15"
grep -q "fire instant passed" "$DIR/h3.err" || fail "h3 did not refuse the late capture"
echo "after the partition: h3 refused the capture it missed; the next fired all 15"
echo "PASSED"
