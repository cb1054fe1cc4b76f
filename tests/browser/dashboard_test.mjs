// The usbcam serve dashboard in a real browser: headless Chromium (the system's, found on PATH
// or in CHROMIUM) driven by puppeteer-core over the DevTools protocol, against
// `usbcam --virtual 3 serve` on a loopback port. It sees three live tiles whose pictures change,
// presses capture (the space bar) and sees three new thumbnails, runs a pull and watches every
// bar reach 100 %, checks a firmware file and sees each camera's verdict, pushes it, pushes a
// larger one and cancels it; then a page with a wrong token sees the login message and no data.
// Screenshots go to USBCAM_ARTEFACTS. Every wait is bounded; the server and the browser are
// stopped at the end whatever happened.
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

const SKIP = 77; // ctest's SKIP_RETURN_CODE
let puppeteer;
try {
  puppeteer = (await import("puppeteer-core")).default;
} catch {
  console.error("puppeteer-core is not installed: run `npm ci` in tests/browser (scripts/test.sh does)");
  process.exit(SKIP);
}

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ["chromium", "chromium-browser", "google-chrome", "google-chrome-stable"]) {
    try {
      return execFileSync("sh", ["-c", "command -v " + name], { encoding: "utf8" }).trim();
    } catch { /* next */ }
  }
  return null;
}

const bin = process.env.USBCAM_BIN;
const artefacts = process.env.USBCAM_ARTEFACTS || path.join(os.tmpdir(), "usbcam-dashboard");
const chromium = findChromium();
if (!bin || !chromium) {
  console.error(!bin ? "USBCAM_BIN is not set" : "no chromium on PATH (or CHROMIUM)");
  process.exit(bin ? SKIP : 1);
}
fs.mkdirSync(artefacts, { recursive: true });
const work = fs.mkdtempSync(path.join(os.tmpdir(), "usbcam-dashboard-"));
const token = "dashboard-test-token";

function firmware(file, version, body) {
  const b = Buffer.alloc(1220 + body);
  b.writeInt32LE(1, 16);
  b.write("UCAM-S200", 20);
  b.write(version, 84);
  for (let i = 0; i < body; i++) b[1220 + i] = i % 251;
  fs.writeFileSync(file, b);
  return file;
}

function startServer() {
  const child = spawn(bin, ["--virtual", "3", "serve", "--listen", "127.0.0.1:0", "--token", token,
    "--root", path.join(work, "root"), "--auto-pull", "--watch-interval", "0.2"],
    // Each camera's link carries 10 MB/s, as a USB 2 camera's might: the large push below takes
    // long enough to be cancelled.
    { stdio: ["ignore", "pipe", "pipe"], env: { ...process.env, USB_CAM_VIRTUAL_LINK_MBPS: "10" } });
  let out = "";
  let err = "";
  child.stderr.on("data", d => { err += d; });
  const port = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("the server did not start:\n" + out + err)), 20000);
    child.stdout.on("data", d => {
      out += d;
      const m = out.match(/listening on http:\/\/127\.0\.0\.1:(\d+)\//);
      if (m) { clearTimeout(timer); resolve(Number(m[1])); }
    });
    child.on("exit", code => reject(new Error("the server ended (" + code + "):\n" + out + err)));
  });
  return { child, port, log: () => out + err };
}

async function stopServer(child) {
  if (child.exitCode !== null) return child.exitCode;
  const ended = new Promise(r => child.on("exit", code => r(code)));
  child.kill("SIGTERM");
  const timer = setTimeout(() => child.kill("SIGKILL"), 10000);
  const code = await ended;
  clearTimeout(timer);
  return code;
}

let failures = 0;
function check(ok, what) {
  console.log((ok ? "ok   " : "FAIL ") + what);
  if (!ok) failures++;
}

// A hash of what an <img> shows, drawn on a canvas: pictures that change give other hashes.
async function tileHashes(page) {
  return page.$$eval(".tile img", imgs => imgs.map(img => {
    if (!img.naturalWidth) return "empty";
    const c = document.createElement("canvas");
    c.width = 64; c.height = 48;
    const g = c.getContext("2d");
    g.drawImage(img, 0, 0, 64, 48);
    const d = g.getImageData(0, 0, 64, 48).data;
    let h = 0;
    for (let i = 0; i < d.length; i++) h = (h * 31 + d[i]) >>> 0;
    return String(h);
  }));
}

const server = startServer();
let browser;
let code = 1;
try {
  const port = await server.port;
  const base = "http://127.0.0.1:" + port + "/";
  const args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync"];
  if (process.getuid?.() === 0) args.push("--no-sandbox"); // Chromium will not start as root without it
  browser = await puppeteer.launch({
    executablePath: chromium, headless: true, args,
    userDataDir: fs.mkdtempSync(path.join(os.tmpdir(), "usbcam-chromium-")),
    protocolTimeout: 60000,
  });
  const page = await browser.newPage();
  page.setDefaultTimeout(30000);
  await page.setViewport({ width: 1280, height: 900 });
  const pageErrors = [];
  page.on("pageerror", e => pageErrors.push(String(e)));

  await page.goto(base + "#token=" + token);
  check(!(await page.url()).includes("token="), "the token leaves the address bar");
  await page.waitForFunction(() => document.querySelectorAll(".tile").length === 3);
  await page.waitForFunction(() => [...document.querySelectorAll(".tile")].every(t => Number(t.dataset.frames) >= 3));
  const first = await tileHashes(page);
  await page.waitForFunction(() => [...document.querySelectorAll(".tile")].every(t => Number(t.dataset.frames) >= 12));
  const later = await tileHashes(page);
  check(first.every((h, i) => h !== "empty" && h !== later[i]), "three live tiles whose pictures change");
  const labels = await page.$$eval(".tile .slot", s => s.map(x => x.textContent));
  check(labels.length === 3 && labels.every((l, i) => l.startsWith("Slot " + (i + 1)) && l.includes("UCAM-S200")),
        "each tile names its slot and model: " + labels.join(" | "));
  const counts = await page.$$eval(".tile .images", s => s.map(x => x.textContent));
  check(counts.every(c => c.startsWith("3 images") && c.includes("1997 free")), "images and free pictures: " + counts.join(" | "));
  await page.screenshot({ path: path.join(artefacts, "dashboard.png") });

  // Capture with the space bar: the trigger's spread, then three new thumbnails (auto-pull).
  await page.keyboard.press("Space");
  await page.waitForFunction(() => /Triggered 3 cameras/.test(document.getElementById("trigger").textContent));
  check(/spread [0-9.]+ ms/.test(await page.$eval("#trigger", e => e.textContent)), "the trigger spread is shown");
  await page.waitForFunction(() => document.querySelectorAll("#thumbs figure[data-loaded='1']").length >= 3);
  const thumbs = await page.$$eval("#thumbs figure", f => f.map(x => x.dataset.path));
  check(thumbs.length === 3 && [1, 2, 3].every(s => thumbs.some(p => p.startsWith("slot" + s + "/"))),
        "three new thumbnails, one per camera: " + thumbs.join(", "));
  await page.waitForFunction(() => [...document.querySelectorAll(".tile .images")].every(e => e.textContent.startsWith("4 images")));
  await page.screenshot({ path: path.join(artefacts, "capture.png") });
  // Click a thumbnail: it opens.
  await page.click("#thumbs figure");
  await page.waitForSelector("#viewer:not([hidden]) img[src^='blob:']");
  check(true, "a thumbnail opens when clicked");
  await page.screenshot({ path: path.join(artefacts, "image.png") });
  await page.click("#viewer");

  // A pull: every camera's bar reaches 100 %.
  await page.click("#pull");
  await page.waitForFunction(() => [...document.querySelectorAll(".tile")].every(t => t.dataset.progress === "100"), { timeout: 60000 });
  const bars = await page.$$eval(".tile .progress-text", s => s.map(x => x.textContent));
  check(bars.every(b => b === "pull 100 %"), "every pull bar at 100 %: " + bars.join(" | "));
  await page.screenshot({ path: path.join(artefacts, "pull.png") });

  // Firmware: check a file, see each camera's verdict, push it.
  const input = await page.$("#fw-file");
  await input.uploadFile(firmware(path.join(work, "fw-2.1.3.bin"), "2.1.3", 65536));
  await page.click("#fw-check");
  await page.waitForFunction(() => document.querySelectorAll("#fw-verdicts tbody tr").length === 3);
  const verdicts = await page.$$eval("#fw-verdicts .verdict", v => v.map(x => x.textContent));
  check(verdicts.join() === "upgrade,older,unsuitable", "each camera's verdict: " + verdicts.join(", "));
  await page.click("#fw-push");
  await page.waitForFunction(() => document.querySelector('#fw-verdicts tr[data-slot="1"] .push').textContent === "pushed", { timeout: 60000 });
  const pushed = await page.$$eval("#fw-verdicts .push", v => v.map(x => x.textContent));
  check(pushed.join() === "pushed,not pushed,not pushed", "pushed where it is an upgrade: " + pushed.join(", "));
  await page.screenshot({ path: path.join(artefacts, "firmware.png") });

  // A larger file pushed to every camera (force), cancelled once its progress shows. The cameras
  // take it one after the other, each for about 5 s at the link's 10 MB/s: the cancel lands while
  // the first one still takes it, however slowly the browser runs, and the ones after it are
  // never started.
  await input.uploadFile(firmware(path.join(work, "fw-9.0.0.bin"), "9.0.0", 48 << 20));
  await page.click("#fw-check");
  await page.waitForFunction(() => [...document.querySelectorAll("#fw-verdicts tbody tr")].map(r => r.children[2].textContent).join() === "9.0.0,9.0.0,9.0.0");
  await page.waitForFunction(() => !document.getElementById("fw-push").disabled);
  await page.click("#fw-force");
  await page.click("#fw-push");
  await page.waitForFunction(() => !document.getElementById("fw-cancel").disabled, { timeout: 60000 });
  await page.waitForFunction(() => /^\d+ %$/.test(document.querySelector('#fw-verdicts tr[data-slot="1"] .push').textContent), { timeout: 60000 });
  await page.click("#fw-cancel");
  await page.waitForFunction(() => [...document.querySelectorAll("#fw-verdicts .push")].some(x => x.textContent === "cancelled"), { timeout: 60000 });
  const cancelled = await page.$$eval("#fw-verdicts .push", v => v.map(x => x.textContent));
  check(cancelled.includes("cancelled") && !cancelled.every(x => x === "pushed"), "the push is cancelled: " + cancelled.join(", "));
  const cancelRefused = await page.$eval("#log", l => l.textContent.includes("cancel: "));
  check(!cancelRefused, "the server took the cancel while the push ran");
  await page.screenshot({ path: path.join(artefacts, "push-cancelled.png") });

  // The same page on a phone.
  await page.setViewport({ width: 390, height: 844, isMobile: true, deviceScaleFactor: 2 });
  await page.screenshot({ path: path.join(artefacts, "phone.png") });
  check(await page.$eval(".grid", g => getComputedStyle(g).gridTemplateColumns.split(" ").length === 1), "one column on a phone");
  check(pageErrors.length === 0, "no script errors: " + pageErrors.join("; "));

  // A wrong token: the login message, and no data.
  const other = await browser.createBrowserContext();
  const wrong = await other.newPage();
  await wrong.goto(base + "#token=wrong");
  await wrong.waitForSelector("#login:not([hidden])");
  const text = await wrong.evaluate(() => document.body.innerText);
  check(text.includes("needs the server's token") && text.includes("The token was refused"), "a wrong token sees the login message");
  check(!text.includes("UCAM") && (await wrong.$$(".tile")).length === 0 && (await wrong.$$("#thumbs figure")).length === 0, "and no data");
  await wrong.screenshot({ path: path.join(artefacts, "login.png") });
  await other.close();
  code = failures === 0 ? 0 : 1;
} catch (e) {
  console.error("FAIL " + (e.stack || e));
  for (const p of browser ? await browser.pages() : []) {
    const said = await p.evaluate(() => ["fw-info", "trigger", "log"].map(id => id + ": " + (document.getElementById(id) || {}).textContent).join("\n")).catch(() => "");
    console.error(said);
  }
  console.error(server.log());
  code = 1;
} finally {
  if (browser) await browser.close().catch(() => {});
  const exit = await stopServer(server.child);
  if (exit !== 0) { console.error("the server ended with " + exit + "\n" + server.log()); code = 1; }
  fs.rmSync(work, { recursive: true, force: true });
}
console.log(code === 0 ? "dashboard: all checks passed; screenshots in " + artefacts : "dashboard: failed");
process.exit(code);
