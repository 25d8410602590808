// The control page's script against the real app: the token's way from the address into the
// tab, the state it renders, pairing against the test service, settings that reach settings.json,
// saved game data with a hostile name shown as text, and the first-run welcome steps.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import zlib from "node:zlib";
import { after, before, describe, test } from "node:test";

import {
  constants,
  isShown,
  launchBrowser,
  openerPath,
  recordedTab,
  repoRoot,
  screenshotDir,
  startApp,
  startTestService,
} from "./support.js";

const { host, uploadKeyPrefix, changeNotSaved, uninstallWithoutQuestions, queueLimit } = constants;

const NOT_RUNNING_DETAIL = "Start it from the Start menu (Windows) or Applications (Mac), then reload this page.";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const newTab = (options) => recordedTab(browser, options);

// Waits until the element's text is exactly `text` (or matches it, for a RegExp).
async function waitText(page, selector, text, timeout = 20_000) {
  const expected = text instanceof RegExp ? { re: text.source, flags: text.flags } : { eq: text };
  try {
    await page.waitForFunction(
      ({ selector, expected }) => {
        const el = document.querySelector(selector);
        if (!el) return false;
        return expected.re !== undefined ? new RegExp(expected.re, expected.flags).test(el.textContent) : el.textContent === expected.eq;
      },
      { selector, expected },
      { timeout },
    );
  } catch (e) {
    const now = await page.$eval(selector, (el) => el.textContent).catch(() => "(no element)");
    throw new Error(`${selector}: waited for ${text}, it reads ${JSON.stringify(now)}`);
  }
}

const visible = isShown;

// The state has been rendered at least once: the version stands where the status put it.
async function rendered(page) {
  await page.waitForFunction(() => document.getElementById("dot").classList.length > 1, null, { timeout: 20_000 });
}

function readJson(file) {
  return JSON.parse(fs.readFileSync(file, "utf8"));
}

// The settings the page posted, parsed, in order.
function settingsPosts(seen) {
  return seen.requests.filter((r) => r.method === "POST" && r.url.endsWith("/api/settings")).map((r) => JSON.parse(r.body));
}

describe("the token", () => {
  let app;
  before(async () => {
    app = await startApp();
  });
  after(async () => {
    await app?.stop();
  });

  test("moves from the address into the tab; a reload keeps working; the wrong one reads as not running", async () => {
    const { context, page, seen } = await newTab();
    try {
      await page.goto(`${app.origin}/#t=${app.token}&p=sent`, { waitUntil: "load" });
      assert.equal(await page.evaluate(() => location.href), `${app.origin}/`);
      assert.equal(await page.evaluate(() => sessionStorage.getItem("kv-t")), app.token);
      assert.equal(await visible(page, "#p-sent"), true);
      assert.equal(await visible(page, "#p-home"), false);
      // The preview was asked for at once, and answered.
      await page.waitForFunction(() => !document.getElementById("sent-list").textContent.includes("Loading..."));
      await waitText(page, "#sent-list b", "Nothing to show yet");
      await rendered(page);
      await waitText(page, "#phase", /^(?!Korvane is not running).+/);

      const before = seen.requests.length;
      await page.reload({ waitUntil: "load" });
      assert.equal(await page.evaluate(() => location.href), `${app.origin}/`);
      await page.waitForFunction(() => document.getElementById("dot").className !== "dot bad" && document.getElementById("dot").classList.length > 1);
      const after = seen.requests.slice(before).filter((r) => r.url.endsWith("/api/state"));
      assert.ok(after.length >= 1);
      assert.equal(await page.textContent("#phase") === "Korvane is not running", false);

      // Every call carried the token in its header; no address ever held it.
      const calls = seen.requests.filter((r) => new URL(r.url).pathname.startsWith("/api/"));
      assert.ok(calls.length >= 3);
      for (const r of calls) assert.equal(r.token, app.token, r.url);
      for (const r of seen.requests) assert.ok(!r.url.includes(app.token), `token in ${r.url}`);
      assert.deepEqual(seen.pageErrors, []);
      assert.deepEqual(seen.consoleErrors, []);
    } finally {
      await context.close();
    }

    for (const address of [`${app.origin}/#t=not-the-token`, `${app.origin}/`]) {
      const tab = await newTab();
      try {
        await tab.page.goto(address, { waitUntil: "load" });
        await waitText(tab.page, "#phase", "Korvane is not running");
        await waitText(tab.page, "#detail", NOT_RUNNING_DETAIL);
        assert.equal(await tab.page.getAttribute("#dot", "class"), "dot bad");
        assert.equal(await tab.page.evaluate(() => location.href), `${app.origin}/`);
        assert.deepEqual(tab.seen.pageErrors, []);
      } finally {
        await tab.context.close();
      }
    }
  });
});

describe("pairing", () => {
  const key = `${uploadKeyPrefix}${"A1b2C3d4E5".repeat(4)}xyz`;
  let service;
  let app;
  before(async () => {
    service = await startTestService(key);
    app = await startApp({ settings: { api_base: service.base } });
  });
  after(async () => {
    await app?.stop();
    await service?.stop();
  });

  test("a refused key shows why; the accepted one shows the paired view and is kept only in the secrets file", async () => {
    const { context, page, seen } = await newTab({ acceptDialogs: true });
    try {
      await page.goto(app.pageUrl, { waitUntil: "load" });
      await rendered(page);
      assert.equal(await visible(page, "#unpaired"), true);
      assert.equal(await page.getAttribute("#dot", "class"), "dot warn");

      const wrong = `${uploadKeyPrefix}${"Z".repeat(43)}`;
      await page.fill("#pair-key", wrong);
      await page.click("#pair");
      await waitText(page, "#pair-msg", `The site doesn't know that key (revoked or mistyped). Make a new one on ${host}/me/app.`);
      assert.equal(await visible(page, "#unpaired"), true);

      // Every toast, with what the account card showed as it came.
      await page.evaluate(() => {
        window.__toasts = [];
        const toast = document.getElementById("toast");
        new MutationObserver(() => {
          if (toast.hidden) return;
          window.__toasts.push({
            text: toast.textContent,
            paired: !document.getElementById("paired").hidden,
            unpaired: !document.getElementById("unpaired").hidden,
          });
        }).observe(toast, { childList: true, characterData: true, subtree: true, attributes: true });
      });
      await page.fill("#pair-key", key);
      await page.click("#pair");
      await page.waitForFunction(() => !document.getElementById("paired").hidden);
      await waitText(page, "#toast", "Paired as Tester");
      // The toast came once the card showed the new state, never before.
      const toasts = await page.evaluate(() => window.__toasts.filter((t) => t.text === "Paired as Tester"));
      assert.ok(toasts.length >= 1);
      for (const t of toasts) assert.deepEqual(t, { text: "Paired as Tester", paired: true, unpaired: false });
      await waitText(page, "#who-name", "Tester");
      await waitText(page, "#who-role", "member");
      assert.equal(await page.inputValue("#pair-key"), "");
      assert.equal(await page.textContent("#pair-msg"), "");
      assert.equal(await visible(page, "#unpaired"), false);
      // The account-keeps-this-choice text shows once paired.
      assert.equal(await page.$eval("#auto-account", (el) => el.hidden), false);

      assert.ok(!fs.readFileSync(path.join(app.home, "settings.json"), "utf8").includes(key));
      assert.ok(fs.readFileSync(app.secretsFile, "utf8").includes(key));
      const pairs = seen.requests.filter((r) => r.url.endsWith("/api/pair")).map((r) => JSON.parse(r.body));
      assert.deepEqual(pairs, [{ key: wrong }, { key }]);
      // The key went only into the request body, never an address.
      for (const r of seen.requests) assert.ok(!r.url.includes(key));

      // Unpair asks first, then the unpaired view comes back.
      await page.click("#unpair");
      await page.waitForFunction(() => !document.getElementById("unpaired").hidden);
      assert.deepEqual(seen.dialogs, ["Unpair this PC? Uploads stop until you pair again."]);
      assert.ok(!fs.readFileSync(app.secretsFile, "utf8").includes(key));
      assert.deepEqual(seen.pageErrors, []);
    } finally {
      await context.close();
    }
  });
});

describe("settings", () => {
  let app;
  let rootsDir;
  before(async () => {
    app = await startApp({
      prepare: (dir) => {
        rootsDir = path.join(dir, "games", "World of Warcraft");
        fs.mkdirSync(rootsDir, { recursive: true });
      },
    });
  });
  after(async () => {
    await app?.stop();
  });

  test("each change sends only its key, reaches settings.json and comes back in the next refresh", async () => {
    const { context, page, seen } = await newTab();
    try {
      await page.goto(app.pageUrl, { waitUntil: "load" });
      await rendered(page);
      await page.click("#nav-settings");
      const settingsFile = path.join(app.home, "settings.json");
      const start = readJson(settingsFile);

      // Runs the action and gives the body of the settings save it made, once the app answered.
      const saved = async (action) => {
        const [response] = await Promise.all([
          page.waitForResponse((r) => r.url().endsWith("/api/settings") && r.request().method() === "POST"),
          action(),
        ]);
        return { body: JSON.parse(response.request().postData()), status: response.status() };
      };

      assert.deepEqual(await saved(() => page.check("#s-archive-delete")), { body: { log_archive: "delete" }, status: 200 });
      await waitText(page, "#toast", "Saved");
      assert.equal(readJson(settingsFile).log_archive, "delete");

      await page.fill("#s-days", "45");
      assert.deepEqual((await saved(() => page.press("#s-days", "Tab"))).body, { log_retention_days: 45 });
      assert.equal(readJson(settingsFile).log_retention_days, 45);

      // An empty number saves 0, which the app keeps as 1.
      await page.fill("#s-days", "");
      assert.deepEqual((await saved(() => page.press("#s-days", "Tab"))).body, { log_retention_days: 0 });
      await page.waitForFunction(() => document.getElementById("s-days").value === "1");
      assert.equal(readJson(settingsFile).log_retention_days, 1);

      const combat = await page.isChecked("#s-combat");
      assert.deepEqual((await saved(() => page.click("#s-combat"))).body, { upload_combat_logs: !combat });
      assert.equal(readJson(settingsFile).upload_combat_logs, !combat);

      await page.click("#nav-privacy");
      assert.deepEqual((await saved(() => page.check("#share-bags"))).body, { share: { bags: true } });
      assert.deepEqual(readJson(settingsFile).share, { gold: !!start.share?.gold, bags: true, bank: !!start.share?.bank });

      // A folder: a real one is added; one that isn't there shows the app's refusal and leaves the list.
      await page.click("#nav-settings");
      await page.fill("#root-in", `  ${rootsDir}  `);
      assert.deepEqual((await saved(() => page.click("#root-add"))).body, { wow_roots: [rootsDir] });
      await waitText(page, "#roots", `${rootsDir}  remove`);
      assert.equal(await page.inputValue("#root-in"), "");
      const missing = path.join(path.dirname(rootsDir), "not-here");
      await page.fill("#root-in", missing);
      assert.deepEqual(await saved(() => page.click("#root-add")), { body: { wow_roots: [rootsDir, missing] }, status: 400 });
      await waitText(page, "#toast", `${missing} is not a folder on this computer`);
      assert.deepEqual(readJson(settingsFile).wow_roots, [rootsDir]);
      assert.equal(await page.$$eval("#roots li", (l) => l.length), 1);

      fs.mkdirSync(screenshotDir, { recursive: true });
      await page.mouse.move(0, 899);
      await page.screenshot({ path: path.join(screenshotDir, "script-settings.png"), fullPage: true });

      // What was saved comes back from the app after a reload: the next refresh shows it.
      await page.reload({ waitUntil: "load" });
      await rendered(page);
      await page.waitForFunction(() => document.getElementById("s-archive-delete").checked);
      assert.equal(await page.inputValue("#s-days"), "1");
      assert.equal(await page.isChecked("#s-combat"), !combat);
      assert.equal(await page.isChecked("#share-bags"), true);

      // The remove button saves the list without its folder.
      await page.click("#nav-settings");
      assert.deepEqual((await saved(() => page.click("#roots button"))).body, { wow_roots: [] });
      await page.waitForFunction(() => document.querySelectorAll("#roots li").length === 0);
      assert.deepEqual(readJson(settingsFile).wow_roots, []);

      // Pause flips the one setting and the button reads Resume.
      await page.click("#nav-home");
      assert.deepEqual((await saved(() => page.click("#pause"))).body, { paused: true });
      await waitText(page, "#pause", "Resume");
      assert.equal(await page.getAttribute("#pause", "title"), `Start sending to ${host} again`);
      assert.equal(readJson(settingsFile).paused, true);
      assert.deepEqual((await saved(() => page.click("#pause"))).body, { paused: false });
      await waitText(page, "#pause", "Pause");
      assert.deepEqual(seen.pageErrors, []);
    } finally {
      await context.close();
    }
  });
});

describe("saved game data with a hostile character name", () => {
  const hostile = `<img src=x onerror=alert(1)>"</script>`;
  let app;
  before(async () => {
    app = await startApp({
      prepare: (dir) => {
        const root = path.join(dir, "wow");
        const saved = path.join(root, "_forever_", "WTF", "Account", "ACCOUNT1", "SavedVariables");
        fs.mkdirSync(saved, { recursive: true });
        const lua = fs.readFileSync(path.join(repoRoot, "tests/fixtures/stats/VI-Divav.lua"), "utf8");
        // The same saved file, its first character renamed (a Lua string: the quote escaped).
        fs.writeFileSync(path.join(saved, "VI-Divav.lua"), lua.replaceAll("Aelwyn", hostile.replaceAll('"', '\\"')));
        return { wow_roots: [root] };
      },
    });
  });
  after(async () => {
    await app?.stop();
  });

  test("shows as text in the preview and the game table, and runs nothing", async () => {
    const { context, page, seen } = await newTab();
    try {
      await page.goto(`${app.origin}/#t=${app.token}&p=sent`, { waitUntil: "load" });
      await page.waitForFunction(() => document.querySelectorAll("#sent-list details").length > 0, null, { timeout: 30_000 });

      const items = await page.$$eval("#sent-list details", (all) =>
        all.map((d) => ({
          pill: d.querySelector("summary .pill").textContent,
          title: d.querySelector("summary .pill").title,
          kind: d.querySelector("summary b").textContent,
          summary: d.querySelector("summary").textContent,
          open: d.open,
        })),
      );
      assert.ok(items.every((i) => !i.open), "fold-outs start closed");
      assert.ok(items.some((i) => i.pill === "would send now"), JSON.stringify(items));
      for (const i of items.filter((i) => i.pill === "would send now")) {
        assert.equal(i.title, "What your saved VI-Divav file would send if it changed");
        assert.match(i.summary, / \d+\.\d KB$/);
      }
      const character = items.find((i) => i.summary.includes(hostile));
      assert.ok(character, `no item names the character: ${JSON.stringify(items)}`);

      // Opened, an item shows its envelope; a private blob also shows the plain part, with its key.
      await page.$$eval("#sent-list details", (all) => all.forEach((d) => (d.open = true)));
      const text = await page.textContent("#sent-list");
      assert.ok(text.includes(hostile));
      const privateItems = await page.$$eval("#sent-list details", (all) =>
        all
          .filter((d) => d.querySelector("summary b").textContent === "private-blob")
          .map((d) => [...d.querySelectorAll("p.muted")].map((p) => p.textContent)),
      );
      assert.ok(privateItems.length >= 1, "no private blob in the preview");
      assert.ok(privateItems.some((lines) => lines.some((l) => /^Only you can read this \(it is encrypted before sending, key [0-9a-f]{16}\):$/.test(l))));

      // The size is the compact envelope's length in KB, one decimal.
      const sizes = await page.evaluate(async () => {
        const res = await fetch("/api/preview", { headers: { "X-KV-Token": sessionStorage.getItem("kv-t") } });
        const body = await res.json();
        return body.items.map((i) => `${(JSON.stringify(i.envelope).length / 1024).toFixed(1)} KB`);
      });
      const shown = await page.$$eval("#sent-list details summary", (all) => all.map((s) => s.lastChild.textContent));
      assert.deepEqual(shown, sizes);

      // None of it became markup.
      // (the welcome banner is the page's only image)
      assert.deepEqual(await page.$$eval("main img", (l) => l.map((i) => i.getAttribute("src"))), ["/art/hero.jpg"]);
      assert.equal(await page.$$eval("#sent-list script", (l) => l.length), 0);

      // The game table shows the folder found.
      await page.click("#nav-home");
      await page.waitForFunction(() => document.querySelectorAll("#game-rows tr td").length === 5);
      const row = await page.$$eval("#game-rows td", (tds) => tds.map((t) => t.textContent));
      assert.equal(row[0].startsWith("_forever_"), true);
      assert.equal(row[1], "WoW: Forever");
      // The app put its own addons into that folder at its first pass.
      assert.deepEqual(
        await page.$$eval("#game-rows .pill", (p) => p.map((x) => [x.textContent, x.className])),
        [
          ["0.5.0", "pill good"],
          ["2.1.1", "pill good"],
        ],
      );

      fs.mkdirSync(screenshotDir, { recursive: true });
      await page.mouse.move(0, 899);
      await page.screenshot({ path: path.join(screenshotDir, "script-home.png"), fullPage: true });
      await page.click("#nav-sent");
      await page.waitForFunction(() => document.querySelectorAll("#sent-list details").length > 0);
      await page.$$eval("#sent-list details", (all) => all.forEach((d, i) => (d.open = i < 2)));
      await page.mouse.move(0, 899);
      await page.screenshot({ path: path.join(screenshotDir, "script-sent.png"), fullPage: true });

      assert.deepEqual(seen.dialogs, []);
      assert.deepEqual(seen.pageErrors, []);
      assert.deepEqual(seen.consoleErrors, []);
      for (const r of seen.requests) assert.ok(!new URL(r.url).pathname.startsWith("/x"), `the name loaded ${r.url}`);
    } finally {
      await context.close();
    }
  });
});

describe("the welcome steps", () => {
  let app;
  before(async () => {
    app = await startApp({ settings: { setup_done: false } });
  });
  after(async () => {
    await app?.stop();
  });

  test("show once per load while setup is not done, and finishing them saves it", async () => {
    const { context, page, seen } = await newTab();
    try {
      await page.goto(app.pageUrl, { waitUntil: "load" });
      await page.waitForFunction(() => !document.getElementById("p-welcome").hidden);
      assert.equal(await visible(page, "#p-home"), false);
      assert.equal(await page.$$eval("nav button.on", (l) => l.length), 0);
      assert.equal(await page.getAttribute("#ws-1", "class"), "cur");
      assert.equal(await visible(page, "#w-1"), true);
      await waitText(page, "#w-found", "No WoW folder found yet. That's fine: add it later in Settings, and the addons go in then.");
      assert.equal(await page.isChecked("#w-auto"), false);

      // Away and back: the next refreshes do not bring the steps again.
      await page.click("#nav-home");
      const count = () => seen.requests.filter((r) => r.url.endsWith("/api/state")).length;
      const now = count();
      // Two refreshes come 4 s apart: ten times their 8 s is allowed on a loaded machine.
      const deadline = Date.now() + 80_000;
      while (count() < now + 2 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
      assert.ok(count() >= now + 2);
      assert.equal(await visible(page, "#p-home"), true);
      assert.equal(await visible(page, "#p-welcome"), false);

      // A new load shows them again: setup is still not done.
      await page.reload({ waitUntil: "load" });
      await page.waitForFunction(() => !document.getElementById("p-welcome").hidden);
      await page.click("#w-next");
      assert.equal(await visible(page, "#w-2"), true);
      assert.equal(await page.getAttribute("#ws-1", "class"), "done");
      assert.equal(await page.getAttribute("#ws-2", "class"), "cur");
      await page.click("#w-back");
      assert.equal(await visible(page, "#w-1"), true);
      await page.click("#w-next");
      await page.uncheck("#w-speed");
      const before = settingsPosts(seen).length;
      await page.click("#w-save");
      await page.waitForFunction(() => !document.getElementById("w-3").hidden);
      assert.deepEqual(settingsPosts(seen).slice(before), [{ install_kv_stats: true, install_kv_speed: false, autostart: true }]);
      await waitText(page, "#w-done", `VI-Divav go into your game now. Next, pair this PC with your account so your game data reaches ${host}.`);
      assert.equal(await page.getAttribute("#ws-2", "class"), "done");
      const settingsFile = path.join(app.home, "settings.json");
      assert.equal(readJson(settingsFile).install_kv_speed, false);
      assert.equal(readJson(settingsFile).setup_done, false);

      await page.click("#w-open");
      await page.waitForFunction(() => !document.getElementById("p-home").hidden);
      assert.deepEqual(settingsPosts(seen).at(-1), { setup_done: true });
      assert.equal(readJson(settingsFile).setup_done, true);
      assert.equal(await page.getAttribute("#nav-home", "class"), "on");

      // Later loads start on Home.
      await page.reload({ waitUntil: "load" });
      await rendered(page);
      assert.equal(await visible(page, "#p-home"), true);
      assert.equal(await visible(page, "#p-welcome"), false);
      assert.deepEqual(seen.pageErrors, []);
    } finally {
      await context.close();
    }
  });
});

describe("the other views", () => {
  const notice = "Automatic updates were switched on from the website.";
  // Keys in sorted order, as the app writes its JSON back.
  const envelope = (kind, subject) => ({ kind, payload: { note: `${kind} for ${subject}` }, schema: 1, subject });
  const queued = envelope("character", "Queued-Realm");
  const sent = envelope("session", "Sent-Realm");
  const refused = envelope("guildbank", "Refused-Realm");
  let app;
  before(async () => {
    app = await startApp({
      settings: { auto_update_notice: notice },
      prepare: (dir) => {
        // Three upload-queue files, one in each of its folders.
        const outbox = path.join(dir, "home", "outbox");
        for (const [folder, env, digest] of [
          [outbox, queued, "a1"],
          [path.join(outbox, "sent"), sent, "b2"],
          [path.join(outbox, "rejected"), refused, "c3"],
        ]) {
          fs.mkdirSync(folder, { recursive: true });
          const name = `${String(1718000000000000).padStart(20, "0")}_${env.kind}_${digest}.json.gz`;
          fs.writeFileSync(path.join(folder, name), zlib.gzipSync(JSON.stringify(env)));
        }
      },
    });
  });
  after(async () => {
    await app?.stop();
  });

  test("queue items fold out with their state, the notice goes with Got it, the log and the recovery code show", async () => {
    const { context, page, seen } = await newTab({ acceptDialogs: true });
    try {
      await page.goto(app.pageUrl, { waitUntil: "load" });
      await rendered(page);

      // The notice, and Got it.
      await waitText(page, "#notice-text", notice);
      assert.equal(await visible(page, "#notice"), true);
      await page.click("#notice-ok");
      await page.waitForFunction(() => document.getElementById("notice").hidden);
      assert.ok(!("auto_update_notice" in readJson(path.join(app.home, "settings.json"))));
      const dismiss = seen.requests.filter((r) => r.url.endsWith("/api/dismiss-notice"));
      assert.deepEqual(dismiss.map((r) => [r.method, r.body]), [["POST", "{}"]]);

      // The preview: queued first, then sent, then refused, each closed with its label and title.
      await page.click("#nav-sent");
      await page.waitForFunction(() => document.querySelectorAll("#sent-list details").length === 3);
      const items = await page.$$eval("#sent-list details", (all) =>
        all.map((d) => {
          const pill = d.querySelector("summary .pill");
          return [pill.textContent, pill.className, pill.title, d.querySelector("summary b").textContent, d.open];
        }),
      );
      assert.deepEqual(items, [
        ["queued", "pill warn", "Waiting on this PC to be sent", "character", false],
        ["sent", "pill good", `Accepted by ${host}`, "session", false],
        ["refused", "pill", "The website refused it; it won't be sent again", "guildbank", false],
      ]);
      const previews = () => seen.requests.filter((r) => r.url.endsWith("/api/preview")).length;
      const asked = previews();
      await page.click("#sent-refresh");
      await page.waitForFunction(() => document.querySelectorAll("#sent-list details").length === 3);
      assert.equal(previews(), asked + 1);
      await page.click("#sent-list details:first-child summary");
      assert.equal(await page.textContent("#sent-list details:first-child pre"), JSON.stringify(queued, null, 2));
      const summary = await page.textContent("#sent-list details:first-child summary");
      assert.equal(summary, `queued character Queued-Realm ${(JSON.stringify(queued).length / 1024).toFixed(1)} KB`);

      // Activity: the app's own log, oldest first.
      await page.click("#nav-activity");
      await waitText(page, "#log", /INFO  Korvane \S+ started/);
      const lines = (await page.textContent("#log")).split("\n");
      assert.match(lines[0], /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d INFO  Korvane \S+ started$/);
      const logCalls = () => seen.requests.filter((r) => r.url.endsWith("/api/log")).length;
      const calls = logCalls();
      await page.click("#log-refresh");
      const deadline = Date.now() + 10_000;
      while (logCalls() === calls && Date.now() < deadline) await new Promise((r) => setTimeout(r, 25));
      assert.equal(logCalls(), calls + 1);

      // The recovery code, a code that isn't one, and a new key (asked first).
      await page.click("#nav-privacy");
      await page.click("#show-code");
      await page.waitForFunction(() => !document.getElementById("code").hidden);
      assert.ok((await page.textContent("#code")).startsWith(constants.recoveryCodePrefix));
      await waitText(page, "#key-id", /^key [0-9a-f]{16}$/);
      await page.click("#code-more summary");
      await page.fill("#code-in", "not a code");
      await page.click("#use-code");
      await waitText(page, "#code-msg", /\S/);
      assert.equal(await page.inputValue("#code-in"), "not a code");
      await page.click("#new-key");
      await waitText(page, "#code-msg", /^New key [0-9a-f]{16}\. Show the new recovery code above\.$/);
      assert.equal(await page.$eval("#code", (el) => el.hidden), true);
      assert.deepEqual(seen.dialogs, [
        "Make a new key? Your old recovery code stops working; the next upload re-locks everything with the new one.",
      ]);
      const newId = (await page.textContent("#code-msg")).split(" ")[2].replace(".", "");
      await waitText(page, "#key-id", `key ${newId}`);

      fs.mkdirSync(screenshotDir, { recursive: true });
      await page.click("#nav-sent");
      await page.waitForFunction(() => document.querySelectorAll("#sent-list details").length === 3);
      await page.mouse.move(0, 899);
      await page.screenshot({ path: path.join(screenshotDir, "script-sent-queue.png"), fullPage: true });
      assert.deepEqual(seen.pageErrors, []);
    } finally {
      await context.close();
    }
  });
});

describe("a paused app whose stored key the site refuses", () => {
  let service;
  let app;
  before(async () => {
    service = await startTestService(`${uploadKeyPrefix}${"A1b2C3d4E5".repeat(4)}xyz`);
    app = await startApp({
      settings: { api_base: service.base, paused: true },
      prepare: (dir) => {
        fs.writeFileSync(path.join(dir, "secrets.json"), JSON.stringify({ "upload-key": `${uploadKeyPrefix}${"Z".repeat(43)}` }), {
          mode: 0o600,
        });
      },
    });
  });
  after(async () => {
    await app?.stop();
    await service?.stop();
  });

  test("shows the phase, the error with its advice, the notes and the empty game table", async () => {
    const { context, page, seen } = await newTab();
    try {
      await page.goto(app.pageUrl, { waitUntil: "load" });
      await page.waitForFunction(() => document.querySelector("#errors .err"), null, { timeout: 30_000 });
      const state = await page.evaluate(async () => {
        const res = await fetch("/api/state", { headers: { "X-KV-Token": sessionStorage.getItem("kv-t") } });
        return (await res.json()).status;
      });
      assert.equal(state.phase, "Paused");
      assert.ok(state.last_error);
      await waitText(page, "#phase", "Paused");
      assert.equal(await page.textContent("#detail"), state.detail);
      assert.equal(await page.getAttribute("#dot", "class"), "dot warn");
      assert.equal(await page.getAttribute("#dot", "title"), "Something needs a look: see the message below.");
      assert.equal(await page.getAttribute("#phase", "title"), "Something needs a look: see the message below.");
      assert.deepEqual(
        await page.$$eval("#errors .err", (all) => all.map((e) => [e.firstChild.textContent, e.querySelector(".help").textContent])),
        [[state.last_error, `Make a new upload key on ${host}/me/app and pair again.`]],
      );
      assert.deepEqual(await page.$$eval("#notes .note", (all) => all.map((n) => n.textContent)), state.notes);
      await waitText(page, "#pause", "Resume");

      // Paired, the account not known yet.
      assert.equal(await visible(page, "#paired"), true);
      assert.equal(await page.textContent("#who-name"), "(checking)");
      assert.equal(await page.textContent("#who-role"), "");

      // No game folder: one row across the table, whose button leads to Settings.
      assert.equal(await page.$eval("#game-rows td", (td) => td.colSpan), 5);
      assert.equal(await page.textContent("#game-rows b"), "No WoW folder found yet");
      assert.equal(await page.getAttribute("#game-rows button", "title"), "Go to Settings, WoW folders");
      await page.click("#game-rows button");
      assert.equal(await visible(page, "#p-settings"), true);
      assert.equal(await page.getAttribute("#nav-settings", "class"), "on");
      assert.equal(await page.isChecked("#s-paused"), true);
      assert.deepEqual(seen.pageErrors, []);
    } finally {
      await context.close();
    }
  });
});

describe("an app with an error and four uploads the site refused", () => {
  let app;
  before(async () => {
    app = await startApp({
      prepare: (dir) => {
        fs.writeFileSync(path.join(dir, "secrets.json"), JSON.stringify({ "upload-key": `${uploadKeyPrefix}${"Q".repeat(43)}` }), {
          mode: 0o600,
        });
        // Four queued files too large to send, refused without a word to the site, oldest first;
        // then one the app tries to send to a port where nothing listens, which leaves an error.
        const outbox = path.join(dir, "home", "outbox");
        fs.mkdirSync(outbox, { recursive: true });
        const name = (n, kind) => `${String(1718000000000000 + n).padStart(20, "0")}_${kind}_d${n}.json.gz`;
        for (let n = 1; n <= 4; n++) {
          const file = path.join(outbox, name(n, "character"));
          fs.writeFileSync(file, "");
          fs.truncateSync(file, 300_000);
          fs.writeFileSync(`${file}.subject`, `Refused${n}-Realm`);
        }
        const last = path.join(outbox, name(5, "character"));
        fs.writeFileSync(last, zlib.gzipSync(JSON.stringify({ kind: "character", subject: "Last-Realm" })));
        fs.writeFileSync(`${last}.subject`, "Last-Realm");
      },
    });
  });
  after(async () => {
    await app?.stop();
  });

  test("shows the error box first, then the three newest refusals", async () => {
    const { context, page, seen } = await newTab();
    try {
      await page.goto(app.pageUrl, { waitUntil: "load" });
      await page.waitForFunction(() => document.querySelectorAll("#errors .err").length === 4, null, { timeout: 60_000 });
      const state = await page.evaluate(async () => {
        const res = await fetch("/api/state", { headers: { "X-KV-Token": sessionStorage.getItem("kv-t") } });
        return (await res.json()).status;
      });
      assert.ok(state.last_error);
      assert.deepEqual(
        state.rejected.map((r) => r.split(":")[0]),
        ["character Refused1-Realm", "character Refused2-Realm", "character Refused3-Realm", "character Refused4-Realm"],
      );
      const boxes = await page.$$eval("#errors .err", (all) => all.map((e) => e.firstChild.textContent));
      assert.deepEqual(boxes, [
        state.last_error,
        ...state.rejected.slice(1).map((r) => `Refused by the site: ${r}`),
      ]);
      assert.match(boxes[3], /^Refused by the site: character Refused4-Realm: /);
      assert.deepEqual(seen.pageErrors, []);
    } finally {
      await context.close();
    }
  });
});

describe("the welcome steps with a game folder and automatic updates on", () => {
  let app;
  before(async () => {
    app = await startApp({
      // The site's own address, so the pairing page passes the app's link check; an opener that
      // only records what it is given, and a proxy where nothing listens: nothing leaves this computer.
      settings: { setup_done: false, auto_updates: true, api_base: `https://${host}` },
      env: (dir) => ({
        PATH: openerPath(dir, "records"),
        ALL_PROXY: "http://127.0.0.1:9",
        NO_PROXY: undefined,
        no_proxy: undefined,
      }),
      prepare: (dir) => {
        const root = path.join(dir, "wow");
        fs.mkdirSync(path.join(root, "_forever_", "Interface"), { recursive: true });
        fs.mkdirSync(path.join(root, "_classic_era_", "Interface"), { recursive: true });
        return { wow_roots: [root] };
      },
    });
  });
  after(async () => {
    await app?.stop();
  });

  test("count the games found, send the changed update choice, and pair with the website", async () => {
    const { context, page, seen } = await newTab();
    try {
      await page.goto(app.pageUrl, { waitUntil: "load" });
      await page.waitForFunction(() => !document.getElementById("p-welcome").hidden);
      assert.equal(await page.isChecked("#w-auto"), true);
      await page.click("#w-next");
      await waitText(page, "#w-found", /^Found 2 WoW game folders: (WoW: Forever, Classic Era|Classic Era, WoW: Forever)\. Untick anything you don't want\.$/);
      await page.uncheck("#w-auto");
      await page.uncheck("#w-stats");
      await page.uncheck("#w-speed");
      const before = settingsPosts(seen).length;
      await page.click("#w-save");
      await page.waitForFunction(() => !document.getElementById("w-3").hidden);
      assert.deepEqual(settingsPosts(seen).slice(before), [
        { install_kv_stats: false, install_kv_speed: false, autostart: true, auto_updates: false },
      ]);
      await waitText(page, "#w-done", `No addons will go into your game. Next, pair this PC with your account so your game data reaches ${host}.`);
      assert.equal(readJson(path.join(app.home, "settings.json")).auto_updates, false);

      // The app opens the pairing page, the steps are finished, and the toast says where to look.
      await page.click("#w-pair");
      await waitText(page, "#toast", `${host}/me/app is opening in your browser`);
      const opens = seen.requests.filter((r) => r.url.endsWith("/api/open")).map((r) => JSON.parse(r.body));
      assert.deepEqual(opens, [{ which: "app" }]);
      // The opener runs on its own, not waited for by the app.
      const opened = path.join(app.dir, "opened");
      const deadline = Date.now() + 20_000;
      while (!fs.existsSync(opened) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
      assert.equal(fs.readFileSync(opened, "utf8"), `https://${host}/me/app\n`);
      assert.equal(readJson(path.join(app.home, "settings.json")).setup_done, true);
      assert.equal(await visible(page, "#p-home"), true);
      assert.deepEqual(seen.pageErrors, []);
    } finally {
      await context.close();
    }
  });
});

// Every button that asks the app to open a page, where the app does not: its site is not the real
// one, so every link is refused, and the opener is missing or cannot be started, so the data
// folder does not open either. Each shows the app's error, and nothing says a page is opening.
for (const opener of ["none", "unstartable"]) {
  describe(`pages the app does not open, with an opener that is ${opener === "none" ? "missing" : "not startable"}`, () => {
    let app;
    before(async () => {
      app = await startApp({ settings: { setup_done: false }, env: (dir) => ({ PATH: openerPath(dir, opener) }) });
    });
    after(async () => {
      await app?.stop();
    });

    test("each button shows the app's error and no page as opening; the welcome step stays", async () => {
      const refused = `that link is not a ${host} page`;
      const why = opener === "none" ? "xdg-open is not installed" : "xdg-open could not be started: No such file or directory";
      const cases = [
        // The welcome's pairing first: what it would do after a success has the longest to show.
        { button: "w-pair", which: "app", error: refused },
        { button: "brand", which: "site", error: refused },
        { button: "site", which: "site", error: refused },
        { button: "open-me", which: "me", error: refused },
        { button: "get-key", which: "app", error: refused },
        { button: "read-policy", which: "privacy", error: refused },
        { button: "change-site", which: "characters", error: refused },
        { button: "open-data", which: "data", error: `cannot open ${app.home}: ${why}` },
      ];
      const { context, page, seen } = await newTab();
      try {
        await page.goto(app.pageUrl, { waitUntil: "load" });
        await page.waitForFunction(() => !document.getElementById("p-welcome").hidden);
        await page.click("#w-next");
        await page.click("#w-save");
        await page.waitForFunction(() => !document.getElementById("w-3").hidden);
        const settingsBefore = settingsPosts(seen).length;

        // Every toast from here on.
        await page.evaluate(() => {
          window.__toasts = [];
          const toast = document.getElementById("toast");
          new MutationObserver(() => {
            if (!toast.hidden) window.__toasts.push(toast.textContent);
          }).observe(toast, { childList: true, characterData: true, subtree: true, attributes: true });
        });
        for (const [i, c] of cases.entries()) {
          // Each button's own handler, wherever the button stands on the page.
          await page.$eval(`#${c.button}`, (b) => b.click());
          await page.waitForFunction((n) => window.__toasts.length > n, i, { timeout: 20_000 }).catch(async () => {
            throw new Error(`#${c.button} showed nothing; the toasts: ${JSON.stringify(await page.evaluate(() => window.__toasts))}`);
          });
          assert.equal(await page.evaluate((n) => window.__toasts[n], i), c.error, c.button);
        }
        // One refresh more, after the last answer: whatever the page does after an open has been done.
        await page.waitForResponse((r) => r.url().endsWith("/api/state"), { timeout: 20_000 });
        await rendered(page);

        assert.deepEqual(await page.evaluate(() => window.__toasts), cases.map((c) => c.error));
        const opens = seen.requests.filter((r) => r.url.endsWith("/api/open")).map((r) => JSON.parse(r.body));
        assert.deepEqual(opens, cases.map((c) => ({ which: c.which })));
        // The steps are not finished by a pairing page that did not open.
        assert.equal(settingsPosts(seen).length, settingsBefore);
        assert.equal(readJson(path.join(app.home, "settings.json")).setup_done, false);
        assert.equal(await visible(page, "#w-3"), true);
        assert.equal(await visible(page, "#p-welcome"), true);
        const refusals = fs.readFileSync(path.join(app.home, "app.log"), "utf8").split("\n")
          .filter((l) => l.includes(`WARN  refused to open a non-${host} address: http://127.0.0.1:9/`));
        assert.equal(refusals.length, cases.length - 1);
        assert.deepEqual(seen.pageErrors, []);
      } finally {
        await context.close();
      }
    });
  });
}

describe("site settings", () => {
  const name = `<b>Bold</b>"</script>-Firemaw`;
  let app;
  before(async () => {
    app = await startApp({
      settings: {
        site: {
          rev: 7,
          updated_at: "2026-01-01T00:00:00Z",
          defaults: { share: { gold: false, bags: false, bank: false }, private: true, levelling: false },
          characters: [
            { name, share: { gold: true, bags: false, bank: true }, private: false, levelling: true },
            { name: "Quiet-Firemaw", share: { gold: false, bags: true, bank: false }, private: true, levelling: false },
          ],
          app: null,
        },
      },
    });
  });
  after(async () => {
    await app?.stop();
  });

  test("replace the local boxes by the site's table, names as text", async () => {
    const { context, page, seen } = await newTab();
    try {
      await page.goto(`${app.origin}/#t=${app.token}&p=privacy`, { waitUntil: "load" });
      await page.waitForFunction(() => !document.getElementById("share-site").hidden);
      assert.equal(await visible(page, "#share-local"), false);
      const rows = await page.$$eval("#site-rows tr", (all) => all.map((tr) => [...tr.cells].map((c) => c.textContent)));
      assert.deepEqual(rows, [
        [name, "gold, bank", "off", "on"],
        ["Quiet-Firemaw", "bags", "on", "off"],
        ["Any other character", "nothing", "on", "off"],
      ]);
      assert.equal(await page.textContent("#site-rev"), "settings version 7");
      assert.equal(await page.$$eval("#site-rows b", (l) => l.length), 0);
      assert.deepEqual(seen.pageErrors, []);
    } finally {
      await context.close();
    }
  });
});

// An app for the tests of the block that calls this, started before them and stopped after them.
function appForBlock(options) {
  const holder = { app: null };
  before(async () => {
    holder.app = await startApp(options);
  });
  after(async () => {
    await holder.app?.stop();
  });
  return holder;
}

// Runs `fn` on a fresh tab at the app's address, then closes it; the page must have thrown nothing.
async function inTab(app, fn, options) {
  const tab = await newTab(options);
  try {
    await tab.page.goto(app.pageUrl, { waitUntil: "load" });
    await fn(tab);
    assert.deepEqual(tab.seen.pageErrors, []);
  } finally {
    await tab.context.close();
  }
}

// The advice under an error, by the error's text. The app's state reply is passed on with the
// error of each case in it.
describe("the advice under an error", () => {
  const DISK = "The disk is full: free some space on it. The app keeps everything and tries again by itself.";
  const WRITE =
    "The app may not write there: check the folder's permissions (the app's own folder opens from Settings, Open the app's data folder). It tries again by itself.";
  const QUEUE =
    "The site has been unreachable for a long time, so the upload queue is full. Check your internet connection; once uploads go through again, the rest is queued by itself.";
  const NETWORK = "Check your internet connection. The app keeps everything and tries again by itself.";
  const KEY = `Make a new upload key on ${host}/me/app and pair again.`;
  const ADDON = "Close WoW fully, then press Upload now. If it keeps happening, check Activity and ask an officer on Discord.";
  const OTHER = "If this keeps happening, look at Activity for details or ask an officer on Discord.";
  const block = appForBlock();

  test("fits the error: a full disk, a refused write and a full queue have their own; the site's refusals keep theirs", async () => {
    await inTab(block.app, async ({ page }) => {
      let shown = { last_error: null, rejected: [] };
      await page.route("**/api/state", async (route) => {
        const response = await route.fetch();
        const body = await response.json();
        Object.assign(body.status, shown);
        await route.fulfill({ response, json: body });
      });
      const cases = [
        ["No space left on device", DISK],
        ["Disk quota exceeded", DISK],
        ["Addon install failed: No space left on device", DISK],
        ["Permission denied", WRITE],
        ["Operation not permitted", WRITE],
        ["Read-only file system", WRITE],
        ["the upload queue is full (the site has been unreachable for a long time)", QUEUE],
        [`can't reach ${host} (Connection refused)`, NETWORK],
        ["The site refused the upload key (revoked)", KEY],
        ["Addon install failed: the addon folder is in use", ADDON],
        ["VI-Divav data: SavedVariables line 3: unexpected symbol", OTHER],
      ];
      for (const [text, advice] of cases) {
        shown = { last_error: text, rejected: [] };
        await page.reload({ waitUntil: "load" });
        await waitText(page, "#errors .err", `${text}${advice}`);
      }
      // A refusal by the site that names the site's own disk is not this computer's.
      shown = { last_error: null, rejected: ["character Ann-Realm: No space left on device"] };
      await page.reload({ waitUntil: "load" });
      await waitText(page, "#errors .err", `Refused by the site: character Ann-Realm: No space left on device${OTHER}`);
    });
  });
});

// The queue is full and the saved data waits for it: the status shows the queue's own words, and
// the advice under them is the queue's.
describe("an app whose upload queue is full", () => {
  const full = "the upload queue is full (the site has been unreachable for a long time)";
  const block = appForBlock({
    prepare: (dir) => {
      const root = path.join(dir, "wow");
      const saved = path.join(root, "_forever_", "WTF", "Account", "ACCOUNT1", "SavedVariables");
      fs.mkdirSync(saved, { recursive: true });
      const file = path.join(saved, "VI-Divav.lua");
      fs.copyFileSync(path.join(repoRoot, "tests/fixtures/stats/VI-Divav.lua"), file);
      const written = new Date(Date.now() - 60_000);
      fs.utimesSync(file, written, written);
      // One queued file as large as the whole queue may be (sparse: it takes no room).
      const outbox = path.join(dir, "home", "outbox");
      fs.mkdirSync(outbox, { recursive: true });
      const filler = path.join(outbox, `${"1".padStart(20, "0")}_character_${"f".repeat(32)}.json.gz`);
      fs.writeFileSync(filler, "");
      fs.truncateSync(filler, queueLimit);
      return { wow_roots: [root] };
    },
  });

  test("shows the queue's own text with the queue's advice; the log names the documents", async () => {
    await inTab(block.app, async ({ page }) => {
      await waitText(page, "#errors .err", /^the upload queue is full /, 30_000);
      assert.equal(await page.$eval("#errors .err", (e) => e.firstChild.textContent), full);
      assert.match(await page.textContent("#errors .err .help"), /^The site has been unreachable for a long time, so the upload queue is full\./);
      const log = fs.readFileSync(path.join(block.app.home, "app.log"), "utf8");
      assert.ok(/WARN {2}character \S+ could not be queued: /.test(log) && log.includes(`could not be queued: ${full}`), log);
    });
  });
});

// A change that settings.json cannot take (its temporary file's name is a folder here): the page
// says it was not saved, and why, and shows at once the value still in force.
describe("a change the settings file cannot take", () => {
  const block = appForBlock();

  test("says that it was not saved and shows the value in force", async () => {
    await inTab(block.app, async ({ page }) => {
      const { home } = block.app;
      await rendered(page);
      const settingsFile = path.join(home, "settings.json");
      const start = readJson(settingsFile);
      fs.mkdirSync(path.join(home, "settings.tmp", "x"), { recursive: true });
      const refused = async (action) => {
        const [response] = await Promise.all([
          page.waitForResponse((r) => r.url().endsWith("/api/settings") && r.request().method() === "POST"),
          action(),
        ]);
        assert.equal(response.status(), 400);
        await waitText(page, "#toast", `${changeNotSaved} was not saved: Is a directory`);
      };

      await page.click("#nav-settings");
      const combat = await page.isChecked("#s-combat");
      await refused(() => page.click("#s-combat"));
      assert.equal(await page.isChecked("#s-combat"), combat, "the box shows the setting in force");
      // A number typed and sent with Enter (the field keeps the focus) goes back too.
      const days = await page.inputValue("#s-days");
      assert.notEqual(days, "45");
      await page.fill("#s-days", "45");
      await refused(() => page.press("#s-days", "Enter"));
      assert.equal(await page.$eval("#s-days", (i) => i === document.activeElement), true);
      assert.equal(await page.inputValue("#s-days"), days);
      await page.click("#nav-home");
      await refused(() => page.click("#pause"));
      assert.equal(await page.textContent("#pause"), "Pause");
      assert.deepEqual(readJson(settingsFile), start);

      // With room again, the same change is kept.
      fs.rmSync(path.join(home, "settings.tmp"), { recursive: true });
      await page.click("#nav-settings");
      await page.click("#s-combat");
      await waitText(page, "#toast", "Saved");
      assert.equal(readJson(settingsFile).upload_combat_logs, !combat);
    });
  });
});

describe("Upload now", () => {
  const block = appForBlock({ settings: { paused: true } });

  test("while uploads are paused says so and how to resume; once resumed it checks", async () => {
    await inTab(block.app, async ({ page, seen }) => {
      const asked = () => seen.requests.filter((r) => r.url.endsWith("/api/upload-now")).length;
      await rendered(page);
      await waitText(page, "#pause", "Resume");
      await page.click("#upload-now");
      await waitText(page, "#toast", "Uploads are paused: nothing is read or sent until you press Resume.");
      assert.equal(asked(), 1);

      await page.click("#pause");
      await waitText(page, "#pause", "Pause");
      await page.click("#upload-now");
      await waitText(page, "#toast", "Checking for new data");
      assert.equal(asked(), 2);
    });
  });
});

describe("Uninstall where no question can be shown", () => {
  const block = appForBlock();

  test("says so and names the other way, logs it, and the app goes on", async (t) => {
    if (fs.existsSync("/usr/bin/osascript")) return t.skip("this machine has a dialog tool");
    await inTab(block.app, async ({ page }) => {
      await rendered(page);
      await page.click("#nav-settings");
      await page.click("#uninstall");
      await waitText(page, "#uninstall-msg .err", uninstallWithoutQuestions);
      assert.ok(uninstallWithoutQuestions.includes("korvane --uninstall --quiet"));
      assert.notEqual(await page.textContent("#toast"), "Follow the questions in the window that opens");
      const log = fs.readFileSync(path.join(block.app.home, "app.log"), "utf8");
      assert.ok(log.includes(`WARN  ${uninstallWithoutQuestions}`), log);
      // Nothing went: the app still answers, its settings in place.
      assert.ok(fs.existsSync(path.join(block.app.home, "settings.json")));
      const status = await page.evaluate(
        async () => (await fetch("/api/state", { headers: { "X-KV-Token": sessionStorage.getItem("kv-t") } })).status,
      );
      assert.equal(status, 200);
    });
  });
});
