// make test-screens: the model-store screens in a real browser, as a person uses them.
//
//   node tests/screens/run.mjs BUILD_DIR
//
// Starts hostbridge-sim (fast: -speed) and vela38-dsx from BUILD_DIR on free loopback ports, the
// service told that Atrium is the simulator's screens, and walks the whole flow in Debian's
// Chromium through Playwright, at a desktop's width and, alongside on the same screens, at a
// phone's: the landing page's button to the screens; a first deployment to an empty pod watched
// to the end (every redraw of the bar is recorded in the page: its value never goes back, and the
// time left shown is always one the record said); consent to stop another model service on the
// other pod; chat with the deployed model; the Pi Agent configuration copied; stop, start,
// rename; the service killed (SIGKILL) mid-deployment, the screens saying so, then following the
// run that goes on once it is back; delete. At each step both widths are screenshotted into
// tests/screens/out/, checked by axe-core (no serious or critical violation), checked for text
// wider than a phone, and every Chinese character shown is checked to be drawn, not a box.
// Exits 0 when every check passed.
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
const build = resolve(process.argv[2] ?? "build/release");
const out = join(here, "out");
const SPEED = 10;
const USER = "demo";
const EMPTY_POD = "THOR-SIM-0002";
const BUSY_POD = "THOR-SIM-0001";
const REPLY = "Hello from the simulated Vela 3.8 27B.";
const GiB = 1024 ** 3;
const axeSource = readFileSync(join(here, "node_modules", "axe-core", "axe.min.js"), "utf8");

const work = mkdtempSync(join(tmpdir(), "dsx-screens-"));
const started = Date.now();
const log = (...a) => console.log(`[${((Date.now() - started) / 1000).toFixed(1)}s]`, ...a);

function freePort() {
  return new Promise((ok, fail) => {
    const s = createServer().listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => ok(port));
    });
    s.on("error", fail);
  });
}

const children = [];
function startChild(name, exe, args, env = {}) {
  const output = [];
  const child = spawn(exe, args, { env: { ...process.env, ...env }, stdio: ["ignore", "pipe", "pipe"] });
  for (const s of [child.stdout, child.stderr]) s.on("data", (d) => output.push(d));
  child.expectedEnd = false;
  child.on("exit", (code, sig) => {
    if (!child.expectedEnd) console.error(`${name} exited (${code ?? sig}):\n${Buffer.concat(output)}`);
  });
  children.push(child);
  return child;
}

async function stopAll() {
  await Promise.all(
    children.map((c) => {
      c.expectedEnd = true;
      if (c.exitCode !== null || c.signalCode !== null) return undefined;
      const exited = new Promise((ok) => c.once("exit", ok));
      c.kill("SIGTERM");
      return Promise.race([exited, new Promise((ok) => setTimeout(ok, 5000))]);
    }),
  );
  rmSync(work, { recursive: true, force: true });
}

async function waitFor(what, seconds, probe) {
  const until = Date.now() + seconds * 1000;
  for (;;) {
    try {
      const v = await probe();
      if (v) return v;
    } catch {}
    if (Date.now() > until) throw new Error(`timed out after ${seconds} s waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// The built-in world, except that the first pod's other model service takes so much memory that
// Vela 3.8 27B fits only once it is stopped.
const scenario = {
  users: [
    {
      id: USER,
      pods: [
        {
          serialNumber: BUSY_POD, name: "Thor 算力舱 A", ip: "127.0.0.11",
          ollama: [{ pkgId: "com.hbxapp.ollama", name: "qwen3:32b", model: "qwen3:32b", memoryUsage: 60 * GiB }],
        },
        { serialNumber: EMPTY_POD, name: "Thor 算力舱 B", ip: "127.0.0.12" },
        { serialNumber: "THOR-SIM-0003", name: "Thor 算力舱 C", ip: "127.0.0.13", online: false, lastError: "device is offline" },
        { serialNumber: "ORIN-SIM-0001", name: "Orin 算力舱", model: "Jetson AGX Orin", ip: "127.0.0.14", memoryTotalBytes: 64 * GiB },
      ],
    },
  ],
};

// The time left as the screens write it.
function duration(seconds) {
  const s = Math.max(0, Math.round(seconds));
  const two = (n) => String(n).padStart(2, "0");
  if (s < 60) return `${s} 秒`;
  if (s < 3600) return `${Math.floor(s / 60)} 分 ${two(s % 60)} 秒`;
  return `${Math.floor(s / 3600)} 小时 ${two(Math.floor((s % 3600) / 60))} 分`;
}

// Installed in every page before its scripts: records every redraw of every deployment's bar and
// time left, as the page drew them.
function recordRedraws() {
  window.redraws = [];
  const look = () => {
    for (const card of document.querySelectorAll(".record")) {
      const bar = card.querySelector(".bar");
      const left = card.querySelector('[data-role="time-left"]');
      window.redraws.push({
        id: card.dataset.id,
        value: bar.hasAttribute("aria-valuenow") ? Number(bar.getAttribute("aria-valuenow")) : null,
        leftSeconds: left ? Number(left.dataset.seconds) : null,
        leftText: left ? left.textContent : null,
        status: card.querySelector(".badge").textContent,
      });
    }
  };
  new MutationObserver(look).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
}

// Every Chinese character on the page (dialogs included) drawn in the page's font next to a
// character no font has: a character drawn exactly like it is a box.
function boxedCharacters() {
  const text = document.body.innerText + [...document.querySelectorAll("dialog")].map((d) => d.textContent).join("");
  const chars = [...new Set(text.match(/[\u3000-\u9fff\uff00-\uffef]/g) || [])];
  const font = `20px ${getComputedStyle(document.body).fontFamily}`;
  const canvas = document.createElement("canvas");
  canvas.width = canvas.height = 32;
  const g = canvas.getContext("2d", { willReadFrequently: true });
  const draw = (c) => {
    g.clearRect(0, 0, 32, 32);
    g.font = font;
    g.fillText(c, 4, 24);
    return g.getImageData(0, 0, 32, 32).data.join(",");
  };
  const box = draw("\u0378");
  return { checked: chars.length, boxed: chars.filter((c) => draw(c) === box) };
}

async function main() {
  mkdirSync(out, { recursive: true });
  const [servicePort, simPort] = [await freePort(), await freePort()];
  const drive = join(work, "drive");
  const dataDir = join(work, "data");
  writeFileSync(join(work, "scenario.json"), JSON.stringify(scenario));
  const serviceURL = `http://127.0.0.1:${servicePort}`;
  const simURL = `http://127.0.0.1:${simPort}`;
  startChild("hostbridge-sim", join(build, "hostbridge-sim"), [
    "-listen", `127.0.0.1:${simPort}`, "-drive", drive, "-speed", String(SPEED), "-fresh",
    "-scenario", join(work, "scenario.json"), "-service-url", serviceURL, "-user", USER,
  ]);
  await waitFor("the simulator", 10, async () => (await fetch(`${simURL}/sim/v1/state`)).ok);
  // No BRAMBLE_USER_ID: the service learns the user only from what the simulator's gateway adds.
  const startService = () =>
    startChild("vela38-dsx", join(build, "vela38-dsx"), ["-port", String(servicePort), "-backend-url", simURL, "-data-dir", dataDir], {
      VELA_NETWORK_DRIVE_MOUNT: drive,
      VELA_ATRIUM_URL: `${simURL}/atrium`,
      BRAMBLE_USER_ID: "",
    });
  let service = startService();
  await waitFor("the service", 20, async () => (await fetch(`${serviceURL}/api/v1/health`)).ok);
  log(`service ${serviceURL}, simulator ${simURL} (speed ${SPEED})`);

  const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--no-sandbox", "--disable-gpu"] });
  const widths = {
    desktop: await browser.newContext({ viewport: { width: 1280, height: 900 }, locale: "zh-CN" }),
    phone: await browser.newContext({ viewport: { width: 390, height: 844 }, locale: "zh-CN", isMobile: true, hasTouch: true, deviceScaleFactor: 2 }),
  };
  for (const context of Object.values(widths)) {
    await context.addInitScript(recordRedraws);
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: simURL });
  }
  const desk = await widths.desktop.newPage();
  const failures = [];
  desk.on("pageerror", (e) => failures.push(`page error: ${e.message}`));

  // 1. The landing page's button leads to the screens.
  await desk.goto(`${serviceURL}/`);
  await desk.getByRole("link", { name: "继续安装" }).click();
  await desk.waitForURL(`${simURL}/atrium/setting/model-store?**`);
  const phone = await widths.phone.newPage();
  phone.on("pageerror", (e) => failures.push(`phone page error: ${e.message}`));
  await phone.goto(desk.url());
  const pages = { desktop: desk, phone };
  const pod = (page, sn) => page.locator(`#pod-${sn}`);
  const record = (page, sn) => page.locator(".record", { has: page.locator(".record-meta", { hasText: sn }) });

  let step = 0;
  async function shoot(name) {
    step += 1;
    for (const [width, page] of Object.entries(pages)) {
      await page.screenshot({ path: join(out, `${String(step).padStart(2, "0")}-${name}-${width}.png`), fullPage: true });
      const axe = await checkAxe(page);
      for (const v of axe) failures.push(`${name} (${width}): axe ${v.impact} ${v.id}: ${v.help} at ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
      const { checked, boxed } = await page.evaluate(boxedCharacters);
      if (boxed.length) failures.push(`${name} (${width}): drawn as boxes: ${boxed.join("")}`);
      if (checked < 20) failures.push(`${name} (${width}): only ${checked} Chinese characters were found`);
      const wide = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      if (wide > 0) failures.push(`${name} (${width}): the page is ${wide} px wider than the window`);
    }
    log(`step ${step}: ${name}`);
  }
  async function checkAxe(page) {
    if (!(await page.evaluate(() => Boolean(window.axe)))) await page.addScriptTag({ content: axeSource });
    const result = await page.evaluate(() => window.axe.run(document));
    return result.violations.filter((v) => v.impact === "serious" || v.impact === "critical");
  }

  for (const page of Object.values(pages)) {
    await page.getByRole("heading", { name: "Vela 3.8 27B", level: 1 }).waitFor();
    await pod(page, EMPTY_POD).locator(".fit", { hasText: "统一内存充足" }).waitFor();
    await pod(page, BUSY_POD).locator(".fit", { hasText: "com.hbxapp.ollama" }).waitFor();
  }
  // The pods as the service lists them: online or not, installed or not, with their memory.
  await pod(desk, "THOR-SIM-0003").getByText("离线", { exact: true }).waitFor();
  assert.equal(await pod(desk, "THOR-SIM-0003").locator(".pod-pick").isDisabled(), true);
  assert.match(await pod(desk, EMPTY_POD).locator(".pod-memory").innerText(), /统一内存\s+128\.0 GiB/);
  assert.equal(await desk.locator("#concurrency").innerText(), "8 路");
  await shoot("pods");

  // 2. A first deployment to the empty pod, by keyboard, watched to the end, next to the record's
  // own figures as the service's stream tells them.
  const told = followRecords(serviceURL);
  await pod(desk, EMPTY_POD).locator(".pod-pick").focus();
  await desk.keyboard.press("Space");
  await desk.locator("#deploy").focus();
  await desk.keyboard.press("Enter");
  const first = record(desk, EMPTY_POD);
  await first.waitFor();
  const firstId = await first.getAttribute("data-id");
  let shotWhileMoving = false;
  await waitFor("the first deployment to succeed", 240, async () => {
    if (!shotWhileMoving && (await first.locator(".record-figures").innerText()).includes("速度")) {
      shotWhileMoving = true;
      await shoot("deploying");
    }
    return (await first.locator(".badges").innerText()).includes("已部署");
  });
  await first.getByText("模型服务运行中").waitFor();
  assert.equal(await first.getByRole("progressbar").getAttribute("aria-valuenow"), "100");
  checkRedraws(await desk.evaluate(() => window.redraws), firstId, told, "desktop");
  checkRedraws(await phone.evaluate(() => window.redraws), firstId, told, "phone");
  assert.ok(shotWhileMoving, "the speed and file were shown while bytes moved");
  await shoot("deployed");

  // 3. Chat with the deployed model: the streamed answer.
  await first.getByLabel("发给模型的消息").fill("你好，请介绍一下你自己。");
  await first.getByRole("button", { name: "发送" }).click();
  await first.locator(".chat-log li.model", { hasText: REPLY }).waitFor();
  await shoot("chat");

  // 4. The Pi Agent configuration, shown and copied.
  await first.getByRole("button", { name: "Pi Agent 配置" }).click();
  await first.locator(".pi-agent-config", { hasText: '"baseUrl"' }).waitFor();
  await first.getByRole("button", { name: "复制配置" }).click();
  await first.getByText("已复制").waitFor();
  const copied = JSON.parse(await desk.evaluate(() => navigator.clipboard.readText()));
  assert.ok(Object.values(copied.providers)[0].baseUrl.endsWith(":8005/v1"), "the copied configuration names the model's address");
  await shoot("pi-agent");

  // 5. Consent by name for the pod whose memory another model service takes.
  await pod(desk, BUSY_POD).locator(".pod-pick").check();
  await desk.locator("#deploy").click();
  const consent = desk.getByRole("dialog", { name: "需要停止其他模型服务" });
  const box = consent.getByRole("checkbox", { name: /Thor 算力舱 A：停止其他模型服务 com\.hbxapp\.ollama/ });
  await box.waitFor();
  assert.equal(await consent.getByRole("button", { name: "停止并继续" }).isDisabled(), true, "nothing stops before it is agreed to");
  await shoot("consent");
  await box.check();
  await consent.getByRole("button", { name: "停止并继续" }).click();
  const second = record(desk, BUSY_POD);
  await second.waitFor();

  // 6. The service killed mid-deployment, once the other model service has been stopped: the
  // screens say the service is away, then follow the run that goes on when it is back.
  const startupStages = ["部署服务", "拉取镜像", "准备缓存", "恢复缓存", "启动", "加载权重", "初始化 KV 缓存", "编译内核", "等待服务", "健康检查"];
  await waitFor("the second deployment to start its model service", 240, async () => {
    const text = await second.locator(".record-figures").innerText().catch(() => "");
    return startupStages.some((s) => text.includes(`阶段\n${s}`) || text.includes(`阶段\t${s}`));
  });
  const beforeKill = Number(await second.getByRole("progressbar").getAttribute("aria-valuenow"));
  service.expectedEnd = true;
  service.kill("SIGKILL");
  log(`service killed at ${beforeKill}%`);
  for (const page of Object.values(pages)) await page.locator("#connection", { hasText: "服务暂时无法连接" }).waitFor({ timeout: 30000 });
  await shoot("service-away");
  service = startService();
  for (const page of Object.values(pages)) await page.locator("#connection", { hasText: "已连接" }).waitFor({ timeout: 60000 });
  await waitFor("the resumed deployment to succeed", 240, async () => (await second.locator(".badges").innerText()).includes("已部署"));
  const secondId = await second.getAttribute("data-id");
  for (const [width, page] of Object.entries(pages)) checkRedraws(await page.evaluate(() => window.redraws), secondId, null, width);
  assert.ok((await second.locator(".log-lines li").count()) > 3, "the record's log is shown");
  await shoot("resumed");

  // 7. Stop, start, rename.
  await first.getByRole("button", { name: "停止", exact: true }).click();
  await desk.getByRole("dialog", { name: "停止模型服务？" }).getByRole("button", { name: "停止" }).click();
  await first.locator(".badges", { hasText: "已停止" }).waitFor({ timeout: 60000 });
  await shoot("stopped");
  await first.getByRole("button", { name: "启动" }).click();
  await first.locator(".badges", { hasText: "模型服务运行中" }).waitFor({ timeout: 120000 });
  await first.getByRole("button", { name: "重命名" }).click();
  await desk.getByLabel("名称（1 至 80 个字符）").fill("书房的 Thor");
  await desk.getByRole("button", { name: "保存" }).click();
  await first.locator(".record-title", { hasText: "书房的 Thor" }).waitFor();
  await shoot("started");

  // 8. Delete, asked first (answered by keyboard).
  await first.getByRole("button", { name: "删除" }).click();
  const sure = desk.getByRole("dialog", { name: "删除部署？" });
  await sure.waitFor();
  await shoot("delete-asked");
  await sure.getByRole("button", { name: "删除" }).focus();
  await desk.keyboard.press("Enter");
  await first.waitFor({ state: "detached", timeout: 120000 });
  await record(phone, EMPTY_POD).waitFor({ state: "detached" });
  await shoot("deleted");

  told.stop();
  await browser.close();
  if (failures.length) throw new Error("the screens failed checks:\n  " + failures.join("\n  "));
  log("every check passed; screenshots in", out);
}

// Every overallEtaSeconds the service's own stream told for each record (followed as the user).
function followRecords(serviceURL) {
  const etas = new Map();
  const controller = new AbortController();
  (async () => {
    const res = await fetch(`${serviceURL}/api/v1/deployments/events`, { headers: { "X-QV-User-ID": USER }, signal: controller.signal });
    const { createParser } = await import("../../sim/screens/eventsource-parser.js");
    const parser = createParser({
      onEvent(e) {
        if (e.event !== "record") return;
        const r = JSON.parse(e.data);
        if (r.overallEtaSeconds === undefined) return;
        if (!etas.has(r.id)) etas.set(r.id, new Set());
        etas.get(r.id).add(r.overallEtaSeconds);
      },
    });
    for await (const chunk of res.body.pipeThrough(new TextDecoderStream())) parser.feed(chunk);
  })().catch(() => {});
  return { etas, stop: () => controller.abort() };
}

// The page's redraws of one record: the bar never goes back, it ends full, and every time left
// shown is one the record told (when told is given), written as the screens write it.
function checkRedraws(redraws, id, told, width) {
  const mine = redraws.filter((r) => r.id === id);
  const values = mine.map((r) => r.value).filter((v) => v !== null);
  assert.ok(values.length > 5, `${width}: the bar was redrawn (${values.length} values)`);
  for (let i = 1; i < values.length; i++)
    assert.ok(values[i] >= values[i - 1], `${width}: the bar went back from ${values[i - 1]} to ${values[i]}`);
  assert.equal(values.at(-1), 100);
  const lefts = mine.filter((r) => r.leftSeconds !== null);
  assert.ok(lefts.length > 0, `${width}: a time left was shown`);
  for (const r of lefts) {
    assert.equal(r.leftText, duration(r.leftSeconds), `${width}: the time left is written as the record's`);
    if (told) assert.ok(told.etas.get(id)?.has(r.leftSeconds), `${width}: time left ${r.leftSeconds} s was never the record's`);
  }
  log(`${width}: ${values.length} bar redraws from ${values[0]} to 100, ${lefts.length} with a time left`);
}

main()
  .then(stopAll, async (e) => {
    console.error(e);
    await stopAll();
    process.exitCode = 1;
  });
