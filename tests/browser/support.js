// What the browser tests share: the built app started as a person's machine would run it (its own
// fresh home folder, in the background), headless Chromium, the app's constants read from its
// source, and small readers of the image formats the page serves.
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");

export const binary = path.resolve(repoRoot, process.env.KV_BINARY || "build/sanitize/korvane");
export const screenshotDir = path.resolve(
  repoRoot,
  process.env.KV_SCREENSHOT_DIR || path.join(path.dirname(binary), "screenshots"),
);

// The flags the project runs Chromium with: nothing of the browser's own reaches the network.
const chromiumFlags = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.KV_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: chromiumFlags,
  });
}

// The value of a string constant of the C++ sources; a literal split over several adjacent
// pieces is joined, as the compiler does.
// A fresh tab recording what the page does: console errors, uncaught errors, dialogs (dismissed
// unless `acceptDialogs`), failed requests, policy violations (in `window.__violations`) and
// every request with its token header and body.
export async function recordedTab(browser, { width = 1280, height = 900, acceptDialogs = false } = {}) {
  const context = await browser.newContext({ viewport: { width, height } });
  const page = await context.newPage();
  const seen = { consoleErrors: [], pageErrors: [], dialogs: [], requests: [], failed: [] };
  page.on("console", (m) => {
    if (m.type() === "error") seen.consoleErrors.push(m.text());
  });
  page.on("pageerror", (e) => seen.pageErrors.push(String(e)));
  page.on("dialog", (d) => {
    seen.dialogs.push(d.message());
    return acceptDialogs ? d.accept() : d.dismiss();
  });
  page.on("request", (r) =>
    seen.requests.push({ url: r.url(), method: r.method(), token: r.headers()["x-kv-token"], body: r.postData() }),
  );
  page.on("requestfailed", (r) => seen.failed.push(`${r.url()}: ${r.failure()?.errorText}`));
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener("securitypolicyviolation", (e) => {
      window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  return { context, page, seen };
}

// Whether an element takes part in the layout (not hidden by itself or by a hidden ancestor).
export function isShown(page, selector) {
  return page.$eval(selector, (el) => el.checkVisibility());
}

export function cppString(file, name) {
  const text = fs.readFileSync(path.join(repoRoot, file), "utf8");
  const match = text.match(new RegExp(`\\b${name}\\s*=\\s*((?:"(?:[^"\\\\]|\\\\.)*"\\s*)+);`));
  if (!match) throw new Error(`${name} not found in ${file}`);
  return [...match[1].matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((m) => JSON.parse(`"${m[1]}"`)).join("");
}

// The value of a whole-number constant of the C++ sources.
export function cppNumber(file, name) {
  const text = fs.readFileSync(path.join(repoRoot, file), "utf8");
  const match = text.match(new RegExp(`\\b${name}\\s*=\\s*(\\d+)\\s*;`));
  if (!match) throw new Error(`${name} not found in ${file}`);
  return Number(match[1]);
}

export const constants = {
  host: cppString("src/core/constants.hpp", "kServiceHost"),
  uploadKeyPrefix: cppString("src/core/constants.hpp", "kUploadKeyPrefix"),
  recoveryCodePrefix: cppString("src/core/constants.hpp", "kRecoveryCodePrefix"),
  version: cppString("src/core/constants.hpp", "kAppVersion"),
  csp: cppString("src/ui/control_http.hpp", "kControlCsp"),
  changeNotSaved: cppString("src/ui/routes.hpp", "kChangeNotSaved"),
  uninstallWithoutQuestions: cppString("src/install/install.hpp", "kUninstallWithoutQuestionsText"),
  queueLimit: cppNumber("src/outbox/outbox.hpp", "kQueueLimit"),
};

// The app, started with `--background` in a home folder of its own. Its settings point the
// service at a local port where nothing listens, so it never reaches past this computer.
// `settings` replaces or adds members of the settings file it starts with; `prepare` is given the
// temporary folder before the app starts, to lay out game folders and saved files there; the
// settings members it returns are added too. `env` adds to the app's environment (a member set to
// undefined is taken out), and may be a function given the temporary folder.
export async function startApp({ settings = {}, prepare, env: extraEnv = {} } = {}) {
  if (!fs.existsSync(binary)) throw new Error(`no app at ${binary}: build it first, or set KV_BINARY`);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "kv-page-"));
  const home = path.join(dir, "home");
  const user = path.join(dir, "user");
  fs.mkdirSync(home, { recursive: true });
  fs.mkdirSync(user, { recursive: true });
  const prepared = (prepare && (await prepare(dir))) || {};
  fs.writeFileSync(
    path.join(home, "settings.json"),
    JSON.stringify({ api_base: "http://127.0.0.1:9", autostart: false, auto_updates: false, setup_done: true, ...settings, ...prepared }),
  );
  const env = {
    ...process.env,
    KV_HOME: home,
    KV_SECRETS_FILE: path.join(dir, "secrets.json"),
    HOME: user,
    XDG_DATA_HOME: path.join(user, ".local/share"),
    XDG_CONFIG_HOME: path.join(user, ".config"),
    // The sanitizer build may report leaks of detached request threads at exit; that is not what
    // these tests look at.
    ASAN_OPTIONS: "detect_leaks=0",
  };
  for (const [name, value] of Object.entries(typeof extraEnv === "function" ? extraEnv(dir) : extraEnv)) {
    if (value === undefined) delete env[name];
    else env[name] = value;
  }
  const child = spawn(binary, ["--background"], { env, stdio: ["pipe", "ignore", "pipe"] });
  let stderr = "";
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (chunk) => {
    stderr += chunk;
  });
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));

  // control.json appears (written whole, by a rename) once the server listens.
  const controlFile = path.join(home, "control.json");
  const deadline = Date.now() + 60_000;
  let control = null;
  while (!control) {
    if (child.exitCode !== null || child.signalCode !== null) {
      throw new Error(`the app ended before it served the page (${child.exitCode ?? child.signalCode}):\n${stderr}`);
    }
    if (Date.now() > deadline) {
      child.kill("SIGKILL");
      throw new Error(`no control.json after 60 s:\n${stderr}`);
    }
    try {
      const value = JSON.parse(fs.readFileSync(controlFile, "utf8"));
      if (value.pid === child.pid) control = value;
    } catch {
      // not there yet
    }
    if (!control) await new Promise((resolve) => setTimeout(resolve, 50));
  }

  const origin = `http://127.0.0.1:${control.port}`;
  return {
    port: control.port,
    token: control.token,
    dir,
    home,
    secretsFile: path.join(dir, "secrets.json"),
    origin,
    // The address the app opens in the browser; the page name is left empty, as for Home.
    pageUrl: `${origin}/#t=${control.token}&p=`,
    stderr: () => stderr,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.stdin.end("quit\n");
        const timer = setTimeout(() => child.kill("SIGKILL"), 15_000);
        await exited;
        clearTimeout(timer);
      }
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// The system's search path for an app, as a folder of its own holding only an xdg-open of the
// given form: "records" appends each address it is given to the file `opened` beside the folder
// and succeeds; "unstartable" names an interpreter that does not exist; "none" is no opener at all.
export function openerPath(dir, form) {
  const bin = path.join(dir, "bin");
  fs.mkdirSync(bin, { recursive: true });
  const file = path.join(bin, "xdg-open");
  if (form === "records") {
    fs.writeFileSync(file, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${path.join(dir, "opened")}'\n`, { mode: 0o755 });
  } else if (form === "unstartable") {
    fs.writeFileSync(file, "#!/nonexistent/interpreter\n", { mode: 0o755 });
  } else if (form !== "none") {
    throw new Error(`no opener form ${form}`);
  }
  return bin;
}

// The test service program (built beside the app's tests) on a free port, accepting `key`, or
// any key when none is given. It prints its address first.
export const serviceBinary = path.resolve(
  repoRoot,
  process.env.KV_TEST_SERVICE || path.join(path.dirname(binary), "tests/korvane_test_service"),
);

export async function startTestService(key) {
  if (!fs.existsSync(serviceBinary)) throw new Error(`no test service at ${serviceBinary}: build korvane_test_service`);
  const args = key ? ["--key", key] : ["--any-key"];
  const child = spawn(serviceBinary, args, {
    stdio: ["ignore", "pipe", "pipe"],
    env: { ...process.env, ASAN_OPTIONS: "detect_leaks=0" },
  });
  const exited = new Promise((resolve) => child.once("exit", resolve));
  let out = "";
  child.stdout.setEncoding("utf8");
  const base = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`the test service printed no address:\n${out}`)), 30_000);
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const m = out.match(/test service on (http:\/\/127\.0\.0\.1:\d+)/);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.once("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`the test service ended (${code}):\n${out}`));
    });
  });
  return {
    base,
    output: () => out,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill("SIGTERM");
        await exited;
      }
    },
  };
}

// --- Image formats -------------------------------------------------------------------------

const PNG_SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

// Width, height, bit depth and colour type from a PNG's IHDR chunk.
export function pngHeader(bytes) {
  if (!bytes.subarray(0, 8).equals(PNG_SIGNATURE)) throw new Error("not a PNG");
  if (bytes.toString("latin1", 12, 16) !== "IHDR") throw new Error("PNG without IHDR first");
  return {
    width: bytes.readUInt32BE(16),
    height: bytes.readUInt32BE(20),
    bitDepth: bytes[24],
    colourType: bytes[25],
  };
}

// The entries of an icon file: the size each claims and the bytes it holds.
export function icoEntries(bytes) {
  const reserved = bytes.readUInt16LE(0);
  const type = bytes.readUInt16LE(2);
  const count = bytes.readUInt16LE(4);
  if (reserved !== 0 || type !== 1) throw new Error(`not an icon file (${reserved}, ${type})`);
  const entries = [];
  for (let i = 0; i < count; i++) {
    const at = 6 + 16 * i;
    const size = bytes.readUInt32LE(at + 8);
    const offset = bytes.readUInt32LE(at + 12);
    if (offset + size > bytes.length) throw new Error(`icon entry ${i} runs past the file`);
    entries.push({
      width: bytes[at] || 256,
      height: bytes[at + 1] || 256,
      bitCount: bytes.readUInt16LE(at + 6),
      data: bytes.subarray(offset, offset + size),
    });
  }
  return entries;
}

// The start-of-frame markers of a JPEG up to its first scan, with the frame's size.
export function jpegFrames(bytes) {
  if (bytes[0] !== 0xff || bytes[1] !== 0xd8) throw new Error("not a JPEG");
  const frames = [];
  let at = 2;
  while (at + 4 <= bytes.length) {
    if (bytes[at] !== 0xff) throw new Error(`JPEG marker expected at ${at}`);
    const marker = bytes[at + 1];
    if (marker === 0xff) {
      at += 1;
      continue;
    }
    if (marker === 0xda) break; // start of scan: the frame headers are all behind us
    const length = bytes.readUInt16BE(at + 2);
    const isFrame = marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc;
    if (isFrame) {
      frames.push({ marker, height: bytes.readUInt16BE(at + 5), width: bytes.readUInt16BE(at + 7) });
    }
    at += 2 + length;
  }
  return frames;
}
