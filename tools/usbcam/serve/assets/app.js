// The usbcam dashboard. It holds the server's token in session storage (taken once from the
// address's #token=…), sends it as a bearer token with every call, and updates from the server's
// events; nothing here reloads the page.
"use strict";

const api = "/api/v1";
let token = "";
const cameras = new Map(); // slot -> { tile, img, frames, info }
let lastEvent = null;
let fwId = null;
let pushJob = null;
// Pushes whose end the events told: a quick push can end before the answer that started it
// arrives, and must not be taken for the push under way afterwards.
const pushesEnded = new Set();
const thumbs = [];

function $(id) { return document.getElementById(id); }
function el(tag, attrs = {}, ...kids) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === "class") e.className = v; else if (k === "text") e.textContent = v; else e.setAttribute(k, v);
  }
  for (const k of kids) e.append(k);
  return e;
}

function takeToken() {
  const m = location.hash.match(/token=([^&]+)/);
  if (m) {
    sessionStorage.setItem("usbcam-token", decodeURIComponent(m[1]));
    history.replaceState(null, "", location.pathname + location.search);
  }
  token = sessionStorage.getItem("usbcam-token") || "";
}

async function call(method, path, body, type) {
  const opts = { method, headers: { Authorization: "Bearer " + token } };
  if (body !== undefined) {
    opts.body = type ? body : JSON.stringify(body);
    opts.headers["Content-Type"] = type || "application/json";
  }
  const res = await fetch(api + path, opts);
  if (res.status === 401) { showLogin("The token was refused."); throw new Error("unauthorized"); }
  const isJson = (res.headers.get("Content-Type") || "").startsWith("application/json");
  const data = isJson ? await res.json() : await res.blob();
  if (!res.ok) {
    const e = new Error(data.error ? data.error.reason : res.statusText);
    e.status = res.status; throw e;
  }
  return data;
}

function showLogin(message) {
  $("app").hidden = true;
  $("login").hidden = false;
  $("login-error").textContent = message || "";
  $("status").textContent = "not signed in";
  $("status").className = "status";
}

function log(text, level = 2) {
  const li = el("li", { class: "level-" + level, text: new Date().toLocaleTimeString() + "  " + text });
  const list = $("log");
  list.prepend(li);
  while (list.children.length > 200) list.lastChild.remove();
}

// ---- cameras and live view

function tileFor(info) {
  let cam = cameras.get(info.slot);
  if (!cam) {
    const img = el("img", { alt: "live view of slot " + info.slot });
    const meta = el("div", { class: "meta" });
    const tile = el("article", { class: "tile", "data-slot": info.slot, "data-frames": "0" }, img, meta);
    $("cameras").append(tile);
    cam = { tile, img, meta, frames: 0, info };
    cameras.set(info.slot, cam);
    restartLive();
  }
  cam.info = Object.assign(cam.info || {}, info);
  drawMeta(cam);
  return cam;
}

function drawMeta(cam) {
  const i = cam.info;
  const state = i.state || "idle";
  cam.meta.replaceChildren(
    el("span", { class: "slot", text: "Slot " + i.slot + "  " + (i.model || "") }),
    el("span", { class: "dim", text: i.version ? "v" + i.version : "" }),
    el("span", { class: "images", text: (i.images ?? "?") + " images · " + (i.free_pictures ?? "?") + " free" }),
    el("span", { class: "state " + (state === "idle" ? "" : state === "unreachable" || state === "lost" ? state : "busy"), text: state }),
    el("div", { class: "bar", "data-bar": i.slot }, el("div")),
    el("span", { class: "dim progress-text", text: cam.progressText || "" }));
  if (cam.progress !== undefined) cam.meta.querySelector(".bar > div").style.width = cam.progress + "%";
}

function setProgress(slot, done, total, what) {
  const cam = cameras.get(slot);
  if (!cam) return;
  cam.progress = total > 0 ? Math.round(100 * done / total) : 0;
  cam.progressText = what + " " + cam.progress + " %";
  cam.tile.dataset.progress = cam.progress;
  drawMeta(cam);
}

// Reads every camera's frames from one MJPEG stream (fetch, so the token goes in a header; one
// connection for all cameras, as a browser keeps only a few open to one server) and shows each
// frame in its camera's tile.
let liveAbort = null;
async function watchLive() {
  const boundary = new TextEncoder().encode("\r\n\r\n");
  for (;;) {
    liveAbort = new AbortController();
    try {
      const res = await fetch(api + "/live.mjpeg", { headers: { Authorization: "Bearer " + token }, signal: liveAbort.signal });
      if (!res.ok) throw new Error(res.status);
      const reader = res.body.getReader();
      let buf = new Uint8Array(0);
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        const joined = new Uint8Array(buf.length + value.length);
        joined.set(buf); joined.set(value, buf.length); buf = joined;
        for (;;) {
          const end = indexOf(buf, boundary);
          if (end < 0) break;
          const head = new TextDecoder().decode(buf.subarray(0, end));
          const m = head.match(/Content-Length: (\d+)/);
          const slot = Number((head.match(/X-Slot: (\d+)/) || [])[1]);
          if (!m) { buf = buf.subarray(end + 4); continue; }
          const len = Number(m[1]);
          if (buf.length < end + 4 + len) break;
          const jpeg = buf.slice(end + 4, end + 4 + len);
          buf = buf.subarray(end + 4 + len);
          const cam = cameras.get(slot);
          if (!cam) continue;
          showFrame(cam, URL.createObjectURL(new Blob([jpeg], { type: "image/jpeg" })));
        }
      }
    } catch (e) { /* the server went away, or the cameras changed: start again */ }
    await new Promise(r => setTimeout(r, 500));
  }
}

// Shows a frame in its tile once the one before it is decoded; frames that come meanwhile replace
// each other, so a browser slower than the cameras shows every tile's newest frame at the rate it
// can decode (a new src for each frame would cancel the one still decoding, and a busy browser
// would go on showing the first picture). frames counts the pictures shown.
function showFrame(cam, url) {
  if (cam.decoding) {
    if (cam.waiting) URL.revokeObjectURL(cam.waiting);
    cam.waiting = url;
    return;
  }
  cam.decoding = true;
  const old = cam.img.src;
  cam.img.src = url;
  cam.img.decode().then(() => {
    cam.frames++;
    cam.tile.dataset.frames = String(cam.frames);
  }, () => { /* not a picture: the next frame replaces it */ }).finally(() => {
    if (old.startsWith("blob:")) URL.revokeObjectURL(old);
    cam.decoding = false;
    const next = cam.waiting;
    cam.waiting = null;
    if (next) showFrame(cam, next);
  });
}

function restartLive() { if (liveAbort) liveAbort.abort(); }

function indexOf(hay, needle) {
  outer: for (let i = 0; i + needle.length <= hay.length; i++) {
    for (let j = 0; j < needle.length; j++) if (hay[i + j] !== needle[j]) continue outer;
    return i;
  }
  return -1;
}

async function loadCameras() {
  const data = await call("GET", "/cameras");
  for (const c of data.cameras) tileFor(c);
  for (const slot of [...cameras.keys()]) {
    if (!data.cameras.some(c => c.slot === slot)) { cameras.get(slot).tile.remove(); cameras.delete(slot); restartLive(); }
  }
}

async function refreshCamera(slot) {
  try { tileFor(await call("GET", "/cameras/" + slot)); } catch (e) { /* shown by events */ }
}

// ---- commands

async function captureAll() {
  $("capture").disabled = true;
  try {
    const r = await call("POST", "/capture", {});
    showTrigger(r);
  } catch (e) { log("capture: " + e.message, 1); }
  finally { $("capture").disabled = false; }
}

function showTrigger(r) {
  const parts = r.cameras.map(c => "slot " + c.slot + (c.result === 0 ? " +" + c.offset_ms.toFixed(2) + " ms" : " failed"));
  $("trigger").textContent = "Triggered " + r.fired + " camera" + (r.fired === 1 ? "" : "s") +
    ": " + parts.join(", ") + " — spread " + r.spread_ms.toFixed(2) + " ms";
}

async function pullAll() {
  try {
    const job = await call("POST", "/pull", {});
    for (const s of job.slots) setProgress(s, 0, 1, "pull");
    log("pull started (job " + job.id + ")");
  } catch (e) { log("pull: " + e.message, 1); }
}

async function scan() {
  try { const r = await call("POST", "/scan", {}); log("scan: " + r.cameras.length + " cameras"); await loadCameras(); }
  catch (e) { log("scan: " + e.message, 1); }
}

// ---- images

async function addThumb(path, label) {
  if (thumbs.includes(path) || !/\.(jpe?g|bmp|png)$/i.test(path)) return;
  thumbs.push(path);
  const img = el("img", { alt: path, loading: "lazy" });
  const fig = el("figure", { "data-path": path }, img, el("figcaption", { text: label || path }));
  $("thumbs").prepend(fig);
  $("image-count").textContent = "(" + thumbs.length + ")";
  try {
    const blob = await call("GET", "/files/" + path.split("/").map(encodeURIComponent).join("/"));
    img.src = URL.createObjectURL(blob);
    fig.dataset.loaded = "1";
  } catch (e) { fig.dataset.loaded = "0"; }
  fig.addEventListener("click", () => {
    $("viewer").hidden = false;
    $("viewer").querySelector("img").src = img.src;
    $("viewer").querySelector("p").textContent = path;
  });
}

async function loadFiles(path = "", depth = 0) {
  const data = await call("GET", "/files" + (path ? "/" + path : ""));
  for (const e of data.entries) {
    if (e.type === "folder" && depth < 3) await loadFiles(e.path, depth + 1);
    else if (e.type === "file") await addThumb(e.path);
  }
}

// ---- firmware

async function checkFirmware() {
  const file = $("fw-file").files[0];
  if (!file) { $("fw-info").textContent = "Choose a firmware file first."; return; }
  try {
    const fw = await call("POST", "/firmware?name=" + encodeURIComponent(file.name), file, "application/octet-stream");
    fwId = fw.id;
    $("fw-info").textContent = fw.name + ": " + fw.model + " " + fw.version + ", " + fw.size + " bytes";
    const r = await call("POST", "/firmware/" + fw.id + "/check", {});
    const body = $("fw-verdicts").querySelector("tbody");
    body.replaceChildren();
    for (const v of r.verdicts) {
      body.append(el("tr", { "data-slot": v.slot },
        el("td", { text: String(v.slot) }), el("td", { text: v.camera_version }),
        el("td", { text: v.file_version }),
        el("td", { class: "verdict verdict-" + v.verdict, text: v.verdict }),
        el("td", { class: "push" })));
    }
    $("fw-push").disabled = false;
  } catch (e) { $("fw-info").textContent = e.message; $("fw-push").disabled = true; }
}

async function pushFirmware() {
  if (fwId === null) return;
  try {
    const job = await call("POST", "/firmware/" + fwId + "/push", { force: $("fw-force").checked });
    log("push started (job " + job.id + ")");
    if (pushesEnded.has(job.id)) return;  // done already: nothing to cancel
    pushJob = job.id;
    $("fw-cancel").disabled = false;
    $("fw-push").disabled = true;
  } catch (e) { $("fw-info").textContent = e.message; }
}

async function cancelPush() {
  if (pushJob === null) return;
  try { await call("POST", "/jobs/" + pushJob + "/cancel", {}); } catch (e) { log("cancel: " + e.message, 1); }
}

function pushCell(slot) {
  const row = $("fw-verdicts").querySelector('tr[data-slot="' + slot + '"] .push');
  return row;
}

// ---- events

function onEvent(type, d) {
  switch (type) {
    case "capture.done": showTrigger(d); break;
    case "image.new": log("slot " + d.slot + ": " + d.new + " new image" + (d.new === 1 ? "" : "s")); refreshCamera(d.slot); break;
    case "image.saved":
      addThumb(d.path, "slot " + d.slot + " " + d.path.split("/").pop());
      break;
    case "image.deleted": {
      const fig = $("thumbs").querySelector('figure[data-path="' + CSS.escape(d.path) + '"]');
      if (fig) fig.remove();
      const i = thumbs.indexOf(d.path); if (i >= 0) thumbs.splice(i, 1);
      $("image-count").textContent = "(" + thumbs.length + ")";
      break;
    }
    case "pull.progress": setProgress(d.slot, d.done, d.total, "pull"); break;
    case "pull.started": for (const s of d.slots) refreshCamera(s); break;
    case "pull.done":
      log("pull " + d.state + (d.result && d.result.error ? ": " + d.result.error.reason : ""), d.state === "done" ? 2 : 1);
      for (const [slot, r] of Object.entries(d.result || {})) if (r.files !== undefined && !r.error) setProgress(Number(slot), 1, 1, "pull");
      loadCameras();
      break;
    case "push.progress": {
      setProgress(d.slot, d.done, d.total, "push");
      const cell = pushCell(d.slot);
      if (cell) cell.textContent = Math.round(100 * d.done / Math.max(1, d.total)) + " %";
      break;
    }
    case "push.started": for (const s of d.slots) refreshCamera(s); break;
    case "push.done":
      pushesEnded.add(d.job);
      if (pushJob === null || pushJob === d.job) { $("fw-cancel").disabled = true; $("fw-push").disabled = false; pushJob = null; }
      for (const [slot, r] of Object.entries(d.result || {})) {
        const cell = pushCell(slot);
        if (cell && r.pushed !== undefined) cell.textContent = r.pushed ? "pushed" : r.cancelled || r.result === -6 ? "cancelled" : r.error ? "failed" : "not pushed";
      }
      log("push " + d.state, d.state === "failed" ? 1 : 2);
      loadCameras();
      break;
    case "firmware.verdict": break;
    case "camera.found": tileFor(d); log("slot " + d.slot + ": camera found"); break;
    case "camera.lost": {
      const cam = cameras.get(d.slot);
      if (cam) { cam.info.state = "lost"; drawMeta(cam); }
      log("slot " + d.slot + ": camera lost", 1);
      break;
    }
    case "camera.images": case "camera.cleaned": case "camera.formatted": case "exposure.set":
      refreshCamera(d.slot); break;
    case "log": log(d.text, d.level); break;
    case "gap": log("some events were missed; reloading the cameras", 1); loadCameras(); break;
    default: break;
  }
}

async function followEvents() {
  for (;;) {
    try {
      const headers = { Authorization: "Bearer " + token };
      if (lastEvent !== null) headers["Last-Event-ID"] = String(lastEvent);
      const res = await fetch(api + "/events", { headers });
      if (res.status === 401) { showLogin("The token was refused."); return; }
      if (!res.ok) throw new Error(res.status);
      $("status").textContent = "live"; $("status").className = "status live";
      const reader = res.body.getReader();
      const dec = new TextDecoder();
      let buf = "";
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        buf += dec.decode(value, { stream: true });
        let at;
        while ((at = buf.indexOf("\n\n")) >= 0) {
          const block = buf.slice(0, at); buf = buf.slice(at + 2);
          let id = null, type = "message", data = null;
          for (const line of block.split("\n")) {
            if (line.startsWith("id: ")) id = Number(line.slice(4));
            else if (line.startsWith("event: ")) type = line.slice(7);
            else if (line.startsWith("data: ")) data = JSON.parse(line.slice(6));
          }
          if (id !== null) lastEvent = id;
          if (data !== null) { try { onEvent(type, data); } catch (e) { console.error(e); } }
        }
      }
    } catch (e) { /* reconnect below */ }
    $("status").textContent = "reconnecting…"; $("status").className = "status";
    await new Promise(r => setTimeout(r, 1000));
  }
}

// ---- start

async function start() {
  takeToken();
  $("login-form").addEventListener("submit", ev => {
    ev.preventDefault();
    sessionStorage.setItem("usbcam-token", $("token").value.trim());
    location.reload();
  });
  if (!token) { showLogin(); return; }
  try {
    const stats = await call("GET", "/stats");
    lastEvent = stats.last_event;
  } catch (e) { if (e.message !== "unauthorized") showLogin("The server did not answer: " + e.message); return; }
  $("login").hidden = true;
  $("app").hidden = false;
  followEvents();
  await loadCameras();
  watchLive();
  loadFiles().catch(() => {});
  $("capture").addEventListener("click", captureAll);
  $("pull").addEventListener("click", pullAll);
  $("scan").addEventListener("click", scan);
  $("fw-check").addEventListener("click", checkFirmware);
  $("fw-push").addEventListener("click", pushFirmware);
  $("fw-cancel").addEventListener("click", cancelPush);
  $("viewer").addEventListener("click", () => { $("viewer").hidden = true; });
  document.addEventListener("keydown", ev => {
    if (ev.code === "Space" && !["INPUT", "TEXTAREA", "BUTTON"].includes(document.activeElement.tagName)) {
      ev.preventDefault(); captureAll();
    }
  });
}

start();
