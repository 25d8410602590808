// The control page as a person sees it: the real app serves it, headless Chromium shows it.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import {
  constants,
  icoEntries,
  isShown,
  jpegFrames,
  launchBrowser,
  pngHeader,
  recordedTab,
  screenshotDir,
  startApp,
} from "./support.js";

const { host, uploadKeyPrefix, recoveryCodePrefix, version, csp } = constants;

const PAGES = ["home", "privacy", "sent", "settings", "activity", "welcome"];

let app;
let browser;

before(async () => {
  app = await startApp();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await app?.stop();
});

// A fresh tab at the address the app opens.
async function openPage(size) {
  const { context, page, seen } = await recordedTab(browser, size);
  const response = await page.goto(app.pageUrl, { waitUntil: "load" });
  return { context, page, response, seen };
}

describe("the control page", () => {
  test("loads with no error, no policy violation and no request beyond the app", async () => {
    const { context, page, response, seen } = await openPage();
    try {
      assert.equal(response.status(), 200);
      const headers = response.headers();
      assert.equal(headers["content-type"], "text/html; charset=utf-8");
      assert.equal(headers["content-security-policy"], csp);

      // Every image of the page has arrived and decoded.
      await page.waitForFunction(() => [...document.images].every((i) => i.complete));
      const broken = await page.$$eval("img", (imgs) => imgs.filter((i) => i.naturalWidth === 0).map((i) => i.src));
      assert.deepEqual(broken, []);

      assert.deepEqual(seen.consoleErrors, []);
      assert.deepEqual(seen.pageErrors, []);
      assert.deepEqual(seen.failed, []);
      assert.deepEqual(await page.evaluate(() => window.__violations), []);
      const urls = seen.requests.map((r) => r.url);
      assert.ok(urls.length >= 2, `requests: ${urls}`);
      for (const url of urls) {
        assert.ok(url.startsWith(`${app.origin}/`) || url.startsWith("data:"), `request beyond the app: ${url}`);
      }

      assert.equal(await page.title(), "Korvane");
      assert.equal(await page.getAttribute("html", "lang"), "en-AU");
      assert.equal(await page.evaluate(() => document.characterSet), "UTF-8");
      assert.match(await page.getAttribute('meta[name="viewport"]', "content"), /width=device-width/);
      const icons = await page.$$eval('link[rel="icon"]', (links) =>
        links.map((l) => [l.getAttribute("href"), l.getAttribute("type"), l.getAttribute("sizes")]),
      );
      assert.deepEqual(icons, [
        ["/favicon.svg", "image/svg+xml", null],
        ["/favicon.ico", null, "32x32"],
        ["/favicon-32.png", "image/png", "32x32"],
      ]);
      // Nothing in the document points elsewhere, whether or not it is loaded yet.
      const html = await (await fetch(`${app.origin}/`)).text();
      assert.deepEqual(html.match(/(?:src|href)\s*=\s*["']?(?!\/|#|data:)[^"'\s>]+/gi), null);
      assert.equal(html.match(/@import|url\(\s*["']?(?!data:)/gi), null);
    } finally {
      await context.close();
    }
  });

  test("is under the server's policy: a load from elsewhere is refused and reported", async () => {
    const { context, page, seen } = await openPage();
    try {
      const refused = page.waitForEvent("requestfailed", (r) => r.url().includes("127.0.0.2"));
      const reported = await page.evaluate(
        () =>
          new Promise((resolve) => {
            document.addEventListener("securitypolicyviolation", (e) => resolve(e.effectiveDirective), { once: true });
            const img = document.createElement("img");
            img.src = "http://127.0.0.2:9/elsewhere.png";
            document.body.append(img);
          }),
      );
      assert.equal(reported, "img-src");
      // The browser stops it before it reaches the network.
      assert.equal((await refused).failure()?.errorText, "csp");
      assert.equal(seen.consoleErrors.length, 1, String(seen.consoleErrors));
      // The page's own inline script runs under the same policy: its navigation works.
      await page.click("#nav-privacy");
      assert.equal(await isShown(page, "#p-privacy"), true);
    } finally {
      await context.close();
    }
  });

  test("starts on Home with its button marked; the rest starts hidden", async () => {
    const { context, page } = await openPage();
    try {
      const sections = await page.$$eval("main > section", (all) => all.map((s) => [s.id, s.checkVisibility()]));
      assert.deepEqual(
        sections,
        PAGES.map((p) => [`p-${p}`, p === "home"]),
      );

      const nav = await page.$$eval("nav button", (all) =>
        all.map((b) => ({
          p: b.dataset.p,
          text: b.textContent,
          title: b.title,
          on: b.classList.contains("on"),
          current: b.getAttribute("aria-current"),
        })),
      );
      assert.deepEqual(nav, [
        { p: "home", text: "Home", title: "What the app is doing now, your account and your WoW folders", on: true, current: "page" },
        { p: "privacy", text: "Privacy", title: "What is collected, what each character shares, and your recovery code", on: false, current: null },
        { p: "sent", text: "What gets sent", title: "Every upload exactly as it leaves this computer", on: false, current: null },
        { p: "settings", text: "Settings", title: "Addons, updates, start-up, combat logs and WoW folders", on: false, current: null },
        { p: "activity", text: "Activity", title: "The app's own log, newest last", on: false, current: null },
      ]);
      // Nothing anywhere leads to the welcome steps: only the script shows them, on a first run.
      assert.equal(await page.$$eval('[data-p="welcome"], a[href*="welcome"]', (l) => l.length), 0);

      // The marked button looks it: light text on the second card shade over a red line.
      const look = (sel) =>
        page.$eval(sel, (b) => {
          const s = getComputedStyle(b);
          return [s.color, s.backgroundColor, s.borderBottomColor, s.borderBottomWidth];
        });
      assert.deepEqual(await look("#nav-home"), ["rgb(238, 228, 212)", "rgb(32, 27, 34)", "rgb(214, 58, 47)", "2px"]);
      assert.deepEqual(await look("#nav-privacy"), ["rgb(171, 159, 143)", "rgba(0, 0, 0, 0)", "rgba(0, 0, 0, 0)", "2px"]);

      // Hidden until the script shows them: the code box, the notice box, the paired view, the
      // site view of the privacy card, "Check now", the account-keeps-this-choice text; and the
      // welcome steps' running note, its later steps and the toast.
      for (const id of ["code", "notice", "paired", "share-site", "check-now", "auto-account", "w-running", "w-2", "w-3", "toast"]) {
        const state = await page.$eval(`#${id}`, (el) => [el.hidden, getComputedStyle(el).display]);
        assert.deepEqual(state, [true, "none"], `#${id}`);
      }
      // Their counterparts start shown in their sections.
      for (const id of ["unpaired", "share-local", "w-1"]) {
        assert.equal(await page.$eval(`#${id}`, (el) => el.hidden), false, `#${id}`);
      }
      assert.equal(await isShown(page, "#unpaired"), true);
    } finally {
      await context.close();
    }
  });

  test("has every card, control and fixed text of each view", async () => {
    const { context, page } = await openPage();
    try {
      const headings = await page.$$eval("main > section", (all) =>
        Object.fromEntries(all.map((s) => [s.id, [...s.querySelectorAll(".card > h2")].map((h) => h.textContent)])),
      );
      assert.deepEqual(headings, {
        "p-home": ["Your account", "Your game"],
        "p-privacy": ["What we collect", "What each character shares", "Recovery code"],
        "p-sent": ["What gets sent"],
        "p-settings": ["Addons", "App", "Updates", "Combat logs on this computer", "WoW folders", "Remove"],
        "p-activity": ["Activity"],
        "p-welcome": [],
      });
      const cardLook = await page.$eval(".card > h2", (h) => {
        const s = getComputedStyle(h);
        const d = getComputedStyle(h, "::before");
        return [s.color, s.textTransform, d.backgroundColor, d.transform !== "none"];
      });
      assert.deepEqual(cardLook, ["rgb(226, 178, 84)", "uppercase", "rgb(226, 178, 84)", true]);

      // Buttons by their text, with their titles where they have one (the pause button's comes
      // with the first state the script renders; buttons the script builds have no id).
      await page.waitForFunction(() => document.getElementById("pause").title !== "");
      const buttons = await page.$$eval("button[id]", (all) =>
        Object.fromEntries(all.map((b) => [b.id, [b.textContent.replace(/\s+/g, " ").trim(), b.title]])),
      );
      const expected = {
        "upload-now": ["Upload now", "Look for new game data now and send anything waiting, instead of at the next check"],
        pause: ["Pause", `Stop sending anything to ${host} until you resume. Addons stay in your game.`],
        "notice-ok": ["Got it", "Hide this message. The setting itself stays as it is."],
        "open-me": ["Open my page", ""],
        unpair: ["Unpair", ""],
        pair: ["Pair", ""],
        "get-key": ["Get my key", ""],
        "read-policy": ["Read the privacy policy", ""],
        "change-site": [`Change these on ${host}`, ""],
        "show-code": ["Show my recovery code", ""],
        "use-code": ["Use this code", ""],
        "new-key": ["Make a new key", ""],
        "sent-refresh": ["Refresh", ""],
        "check-now": ["Check now", ""],
        "root-add": ["Add", "Add this folder and look for game clients in it"],
        uninstall: ["Uninstall Korvane", "Asks first. Removes the app and both addons; your saved addon data stays unless you say otherwise."],
        "open-data": ["Open the app's data folder", "The app's settings, upload queue and log on this computer"],
        "log-refresh": ["Refresh", ""],
        "w-next": ["Next", ""],
        "w-back": ["Back", ""],
        "w-save": ["Save and continue", ""],
      };
      for (const [id, value] of Object.entries(expected)) assert.deepEqual(buttons[id], value, `#${id}`);
      const bigs = await page.$$eval(".big", (all) =>
        all.map((b) => [b.id, b.querySelector("b").textContent, b.querySelector("span").textContent]),
      );
      assert.deepEqual(bigs, [
        ["w-pair", "Pair with the website", 'Log in with Discord, make an upload key, press "Open in Korvane". The app asks before it saves it.'],
        ["w-open", "Open Korvane", "You can pair later from the Home page. Change any of this in Settings."],
      ]);
      for (const id of ["new-key", "uninstall"]) {
        assert.ok(await page.$eval(`#${id}`, (b) => b.classList.contains("danger")), `#${id} is a danger button`);
      }

      // Check boxes by their label's first line; those of Settings follow the app's settings (its
      // defaults, with start-up off as this app was started).
      const boxes = await page.$$eval("label.check", (all) =>
        all.map((l) => {
          const input = l.querySelector("input");
          return [input.id, l.querySelector("span").firstChild.textContent.trim(), input.checked];
        }),
      );
      assert.deepEqual(boxes, [
        ["share-gold", "Show my gold", false],
        ["share-bags", "Show my bags", false],
        ["share-bank", "Show my bank", false],
        ["s-stats", "VI-Divav in WoW: Forever", true],
        ["s-speed", "VA-Dodov in Classic Era and WoW: Forever", true],
        ["s-autostart", "Start with my computer", false],
        ["s-combat", "Send combat log summaries (casts per minute, deaths, gear at the pull)", true],
        ["s-paused", "Pause all uploads", false],
        ["s-auto", "Update automatically", false],
        ["w-stats", "VI-Divav in every WoW: Forever folder", true],
        ["w-speed", "VA-Dodov in every Classic Era and WoW: Forever folder", true],
        ["w-autostart", "Start Korvane with my computer", true],
        ["w-auto", "Update automatically", false],
      ]);
      const archive = await page.$$eval('input[name="log_archive"]', (all) =>
        all.map((r) => [r.value, r.closest("label").textContent.trim()]),
      );
      assert.deepEqual(archive, [
        ["compress", "compress it (about 10x smaller)"],
        ["delete", "delete it"],
        ["keep", "leave it alone"],
      ]);
      assert.deepEqual(await page.$eval("#s-days", (i) => [i.type, i.min, i.max]), ["number", "1", "365"]);
      const key = await page.$eval("#pair-key", (i) => [i.type, i.autocomplete, i.spellcheck]);
      assert.deepEqual(key, ["password", "off", false]);
      assert.deepEqual(await page.$eval("#root-in", (i) => [i.placeholder, i.title]), [
        "D:\\Games\\World of Warcraft",
        "The World of Warcraft folder: the one with _forever_ or _classic_era_ inside",
      ]);

      const columns = await page.$$eval("#games th", (all) => all.map((t) => [t.textContent, t.title]));
      assert.deepEqual(columns, [
        ["WoW folder", ""],
        ["Game", ""],
        ["VI-Divav", "The in-game half of Korvane (WoW: Forever)"],
        ["VA-Dodov", "The levelling speed tracker (Classic Era and Forever)"],
        ["", ""],
      ]);
      assert.deepEqual(await page.$$eval("#site-table th", (all) => all.map((t) => t.textContent)), [
        "Character",
        "Shown to the guild",
        "Private inventory",
        "Levelling leaderboard",
      ]);
      const leads = await page.$$eval(".facts li b", (all) => all.map((b) => b.textContent));
      assert.deepEqual(leads, [
        "Sent, visible to guild members:",
        "Sent encrypted, readable only with your recovery code:",
        "Sent only by officers:",
        "Never sent:",
        "When it talks to the site:",
      ]);
      assert.equal(await page.textContent("#code-more > summary"), "Use a code from my other computer, or make a new key");
      assert.deepEqual(await page.$$eval("#wsteps li", (all) => all.map((l) => l.textContent)), [
        "1Welcome",
        "2Your game",
        "3All set",
      ]);
      assert.deepEqual(await page.$$eval(".step h3", (all) => all.map((h) => h.textContent)), [
        "Korvane is installed",
        "Your game",
        "All set",
      ]);
      assert.deepEqual(await page.$$eval(".box h4", (all) => all.map((h) => h.textContent)), [
        "This app",
        "VI-Divav, the in-game half",
      ]);
      const hero = await page.$eval("#p-welcome img", (i) => i.getAttribute("src"));
      assert.equal(hero, "/art/hero.jpg");
      // Neither forms nor frames: the policy allows neither.
      assert.equal(await page.$$eval("form, iframe, frame, object, embed", (l) => l.length), 0);
    } finally {
      await context.close();
    }
  });

  test("names the site, the key and the code as the app's constants do", async () => {
    const { context, page } = await openPage();
    try {
      const html = await (await fetch(`${app.origin}/`)).text();
      assert.ok(!html.includes("{{"), "a placeholder was left in the page");
      assert.equal(await page.textContent("#site"), `${host} ↗`);
      assert.equal(await page.getAttribute("#site", "title"), `Open ${host} in your browser`);
      assert.equal(await page.getAttribute("#brand", "title"), `Open ${host} in your browser`);
      assert.equal(await page.textContent("#brand"), "Korvane");
      assert.equal(await page.getAttribute("#brand img", "src"), "/icon.png");
      assert.equal(await page.textContent("#ver"), `v${version}`);
      assert.equal(await page.getAttribute("#ver", "title"), "The version of this app");
      assert.equal(await page.getAttribute("#pair-key", "placeholder"), `${uploadKeyPrefix}...`);
      const keyTitle = await page.getAttribute("#pair-key", "title");
      assert.ok(keyTitle.includes(`${host}/me/app`) && keyTitle.includes(uploadKeyPrefix), keyTitle);
      assert.equal(await page.getAttribute("#code-in", "placeholder"), `${recoveryCodePrefix}...`);
      assert.equal(
        await page.textContent("#unpaired > p"),
        `Not paired yet. Nothing is sent until you are. On ${host}/me/app, make an upload key, then press Open in Korvane (or paste the key here).`,
      );
      assert.equal(
        await page.textContent("#auto-account"),
        `Your account on ${host} keeps this choice, so every PC you pair follows it. You can also change it on your app page there.`,
      );
      // Every mention of the site in the document is the one host.
      // (Battle.net, named in the script's no-folder text, is the game's launcher, not a site.)
      const mentions = (html.match(/[a-z0-9-]+\.(?:gg|com|net|org|io)\b/gi) ?? []).filter((m) => m !== "Battle.net");
      assert.ok(mentions.length >= 10, `${mentions.length} mentions`);
      assert.deepEqual([...new Set(mentions)], [host]);
    } finally {
      await context.close();
    }
  });

  test("lays out in two columns when wide and one when narrow; screenshots", async () => {
    fs.mkdirSync(screenshotDir, { recursive: true });
    for (const width of [1280, 700]) {
      const height = 900;
      const { context, page } = await openPage({ width, height });
      try {
        const base = await page.evaluate(() => {
          const body = getComputedStyle(document.body);
          const main = document.querySelector("main");
          return {
            fontSize: body.fontSize,
            background: body.backgroundColor,
            colour: body.color,
            maxWidth: getComputedStyle(main).maxWidth,
            headerPosition: getComputedStyle(document.querySelector("header")).position,
          };
        });
        assert.deepEqual(base, {
          fontSize: "15px",
          background: "rgb(13, 12, 15)",
          colour: "rgb(238, 228, 212)",
          maxWidth: "980px",
          headerPosition: "sticky",
        });
        const brand = await page.locator("#brand").boundingBox();
        const nav = await page.locator("nav").boundingBox();
        if (width === 1280) {
          assert.ok(nav.y < brand.y + brand.height && brand.y < nav.y + nav.height, "navigation beside the brand");
          assert.ok(nav.x > brand.x + brand.width);
        } else {
          assert.ok(nav.y >= brand.y + brand.height, "navigation wrapped below the brand");
        }
        assert.equal(await page.$eval("#brand img", (i) => [i.width, i.height].join("x")), "36x36");
        await page.screenshot({ path: path.join(screenshotDir, `home-${width}.png`), fullPage: true });

        await page.click("#nav-settings");
        await page.mouse.move(0, height - 1);
        const tracks = await page.$eval("#settings-pair", (g) => getComputedStyle(g).gridTemplateColumns.split(" ").length);
        const [first, second] = await page.$$eval("#settings-pair > .card", (cards) =>
          cards.map((c) => c.getBoundingClientRect().toJSON()),
        );
        if (width === 1280) {
          assert.equal(tracks, 2);
          assert.equal(first.top, second.top);
          assert.ok(second.left >= first.right);
        } else {
          assert.equal(tracks, 1);
          assert.ok(second.top >= first.bottom, "settings cards stacked");
          assert.equal(first.left, second.left);
        }
        await page.screenshot({ path: path.join(screenshotDir, `settings-${width}.png`), fullPage: true });

        await page.click("#nav-privacy");
        await page.mouse.move(0, height - 1); // no hover on the screenshots
        await page.evaluate(() => {
          // The views the script fills in, shown here to look at.
          document.getElementById("code").hidden = false;
          document.getElementById("code").textContent = "KV1-EXAMPLE-CODE";
          document.getElementById("code-more").open = true;
        });
        await page.screenshot({ path: path.join(screenshotDir, `privacy-${width}.png`), fullPage: true });

        // The welcome steps: reached only through the script, which shows one step at a time;
        // here each is shown in turn as it would, to look at and to measure.
        await page.evaluate(() => {
          for (const s of document.querySelectorAll("main > section")) s.hidden = s.id !== "p-welcome";
          for (const b of document.querySelectorAll("nav button")) b.classList.remove("on");
        });
        const hero = await page.$eval("#p-welcome img", (i) => ({
          natural: [i.naturalWidth, i.naturalHeight],
          box: i.getBoundingClientRect().toJSON(),
          fit: getComputedStyle(i).objectFit,
        }));
        assert.deepEqual(hero.natural, [1600, 520]);
        // As wide as the card, in the banner's proportions up to 300 px high, and covering.
        const heroHeight = Math.min(300, (hero.box.width * 520) / 1600);
        assert.ok(Math.abs(hero.box.height - heroHeight) < 1, `banner ${hero.box.width} x ${hero.box.height}`);
        assert.equal(hero.fit, "cover");
        const boxes = await page.$$eval("#w-1 .box", (all) => all.map((b) => b.getBoundingClientRect().toJSON()));
        await page.screenshot({ path: path.join(screenshotDir, `welcome-1-${width}.png`), fullPage: true });
        await page.evaluate(() => {
          document.getElementById("w-1").hidden = true;
          document.getElementById("w-3").hidden = false;
          document.getElementById("w-done").textContent = "VI-Divav and VA-Dodov go into your game now.";
        });
        const bigs = await page.$$eval("#w-3 .big", (all) => all.map((b) => b.getBoundingClientRect().toJSON()));
        await page.screenshot({ path: path.join(screenshotDir, `welcome-3-${width}.png`), fullPage: true });
        for (const [a, b] of [boxes, bigs]) {
          if (width === 1280) {
            assert.equal(a.top, b.top);
            assert.ok(b.left >= a.right);
          } else {
            assert.ok(b.top >= a.bottom, "stacked");
          }
        }
      } finally {
        await context.close();
      }
    }
    for (const name of ["home", "settings", "privacy", "welcome-1", "welcome-3"]) {
      for (const width of [1280, 700]) assert.ok(fs.statSync(path.join(screenshotDir, `${name}-${width}.png`)).size > 0);
    }
  });

  test("serves every image with its type and its stated size", async () => {
    const get = async (p) => {
      const r = await fetch(`${app.origin}${p}`);
      return { status: r.status, type: r.headers.get("content-type"), bytes: Buffer.from(await r.arrayBuffer()) };
    };

    const ico = await get("/favicon.ico");
    assert.deepEqual([ico.status, ico.type], [200, "image/x-icon"]);
    const entries = icoEntries(ico.bytes);
    assert.deepEqual(
      entries.map((e) => [e.width, e.height]),
      [
        [16, 16],
        [32, 32],
        [48, 48],
      ],
    );
    for (const e of entries) {
      assert.deepEqual(pngHeader(e.data), { width: e.width, height: e.height, bitDepth: 8, colourType: 6 });
    }

    const svg = await get("/favicon.svg");
    assert.deepEqual([svg.status, svg.type], [200, "image/svg+xml"]);
    const text = svg.bytes.toString("utf8");
    assert.match(text, /^<svg [^>]*viewBox="0 0 16 16"/);
    for (const colour of ["#e0b24e", "#17161b", "#7d1510", "#ff3b2f", "#ffe2d6"]) assert.ok(text.includes(colour), colour);

    const png32 = await get("/favicon-32.png");
    assert.deepEqual([png32.status, png32.type], [200, "image/png"]);
    assert.deepEqual(pngHeader(png32.bytes), { width: 32, height: 32, bitDepth: 8, colourType: 6 });
    assert.ok(png32.bytes.equals(entries[1].data), "the same image as the icon file's 32-pixel entry");

    const icon = await get("/icon.png");
    assert.deepEqual([icon.status, icon.type], [200, "image/png"]);
    assert.deepEqual(pngHeader(icon.bytes), { width: 64, height: 64, bitDepth: 8, colourType: 6 });

    const hero = await get("/art/hero.jpg");
    assert.deepEqual([hero.status, hero.type], [200, "image/jpeg"]);
    // One frame, progressive (SOF2), 1600 x 520.
    assert.deepEqual(jpegFrames(hero.bytes), [{ marker: 0xc2, width: 1600, height: 520 }]);

    // Their folder is no asset.
    const folder = await get("/art/");
    assert.deepEqual([folder.status, folder.bytes.toString()], [404, "not found"]);

    // And the browser decodes each of them at that size.
    const { context, page } = await openPage();
    try {
      const sizes = await page.evaluate(async (paths) => {
        const out = {};
        for (const p of paths) {
          const img = new Image();
          img.src = p;
          await img.decode();
          out[p] = [img.naturalWidth, img.naturalHeight];
        }
        return out;
      }, ["/favicon.svg", "/favicon-32.png", "/icon.png", "/art/hero.jpg", "/favicon.ico"]);
      assert.deepEqual(sizes["/favicon.svg"], [16, 16]);
      assert.deepEqual(sizes["/favicon-32.png"], [32, 32]);
      assert.deepEqual(sizes["/icon.png"], [64, 64]);
      assert.deepEqual(sizes["/art/hero.jpg"], [1600, 520]);
      assert.ok([16, 32, 48].includes(sizes["/favicon.ico"][0]), `icon decoded at ${sizes["/favicon.ico"]}`);
    } finally {
      await context.close();
    }
  });
});

// From a phone's width to a wide screen, with two game folders under a long path and the site's
// settings: nothing needs a sideways scroll, the game table and the privacy table keep every column
// in view, and the menu stays on one line: beside the brand down to the narrow layout (below
// 760 px), below it there.
describe("the control page from 360 to 2560 px", () => {
  const WIDTHS = [360, 390, 700, 760, 800, 1024, 1280, 1920, 2560];
  const NARROW = [360, 390, 700, 760, 800];
  let wide;
  before(async () => {
    wide = await startApp({
      settings: {
        site: {
          rev: 3,
          updated_at: "2026-01-01T00:00:00Z",
          defaults: { share: { gold: false, bags: false, bank: false }, private: true, levelling: false },
          characters: [{ name: "Aelwyn-Firemaw", share: { gold: true, bags: true, bank: true }, private: true, levelling: true }],
          app: null,
        },
      },
      prepare: (dir) => {
        const root = path.join(dir, "games", "World-of-Warcraft-kept-on-the-second-disk-under-a-long-folder-name");
        for (const client of ["_forever_", "_classic_era_"]) fs.mkdirSync(path.join(root, client, "Interface"), { recursive: true });
        return { wow_roots: [root] };
      },
    });
  });
  after(async () => {
    await wide?.stop();
  });

  test("keeps every column in view, the menu on one line down to the narrow layout; screenshots", async () => {
    fs.mkdirSync(screenshotDir, { recursive: true });
    for (const width of WIDTHS) {
      const { context, page } = await recordedTab(browser, { width, height: 900 });
      try {
        await page.goto(wide.pageUrl, { waitUntil: "load" });
        // Both folders listed, with the addons the app has put into them.
        await page.waitForFunction(() => document.querySelectorAll("#game-rows .pill.good").length === 3, null, {
          timeout: 30_000,
        });
        await page.mouse.move(0, 899);

        // The menu: one line beside the brand, or below it in the narrow layout; every button in
        // the window.
        const header = await page.evaluate(() => {
          const box = (e) => e.getBoundingClientRect().toJSON();
          return { brand: box(document.getElementById("brand")), buttons: [...document.querySelectorAll("nav button")].map(box) };
        });
        const tops = new Set(header.buttons.map((b) => Math.round(b.top)));
        for (const b of header.buttons) assert.ok(b.left >= 0 && b.right <= width, `${width}: a menu button out of the window`);
        assert.equal(tops.size, 1, `${width}: the menu takes ${tops.size} lines`);
        if (width >= 760) {
          const b = header.buttons[0];
          assert.ok(b.top < header.brand.bottom && header.brand.top < b.bottom, `${width}: the menu beside the brand`);
        } else {
          assert.ok(Math.min(...tops) >= header.brand.bottom - 1, `${width}: the menu below the brand`);
        }

        // Each page: no sideways scroll, and each table's cells inside the card.
        for (const name of ["home", "privacy", "settings", "sent", "activity"]) {
          await page.click(`#nav-${name}`);
          const layout = await page.evaluate(() => {
            const cells = [...document.querySelectorAll("main > section:not([hidden]) table td")]
              .filter((td) => td.checkVisibility())
              .map((td) => {
                const card = td.closest(".card").getBoundingClientRect();
                const r = td.getBoundingClientRect();
                return { text: td.textContent, inside: r.left >= card.left - 0.5 && r.right <= card.right + 0.5 };
              });
            const scrolls = [...document.querySelectorAll("main > section:not([hidden]) .scroll")]
              .filter((s) => s.checkVisibility())
              .map((s) => s.scrollWidth - s.clientWidth);
            return { page: document.documentElement.scrollWidth, window: document.documentElement.clientWidth, cells, scrolls };
          });
          assert.ok(layout.page <= layout.window, `${width} ${name}: the page is ${layout.page} px wide in ${layout.window}`);
          for (const s of layout.scrolls) assert.ok(s <= 0, `${width} ${name}: a table scrolls sideways by ${s} px`);
          for (const c of layout.cells) assert.ok(c.inside, `${width} ${name}: "${c.text}" is out of its card`);
          if (name === "home") {
            assert.equal(layout.cells.filter((c) => c.text === "WoW: Forever" || c.text === "Classic Era").length, 2);
            if (NARROW.includes(width)) {
              await page.screenshot({ path: path.join(screenshotDir, `home-games-${width}.png`), fullPage: true });
            }
          }
          if (name === "privacy") {
            assert.ok(layout.cells.some((c) => c.text === "gold, bags, bank"), `${width}: the site's table`);
            if (NARROW.includes(width)) {
              await page.screenshot({ path: path.join(screenshotDir, `privacy-site-${width}.png`), fullPage: true });
            }
          }
          if (name === "settings" && NARROW.includes(width)) {
            await page.screenshot({ path: path.join(screenshotDir, `settings-${width}.png`), fullPage: true });
          }
        }
      } finally {
        await context.close();
      }
    }
    for (const width of NARROW) {
      for (const name of ["home-games", "privacy-site", "settings"]) {
        assert.ok(fs.statSync(path.join(screenshotDir, `${name}-${width}.png`)).size > 0);
      }
    }
  });
});
