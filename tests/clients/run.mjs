// make test-clients: the API's contract and real OpenAI clients against a finished deployment.
//
//   node tests/clients/run.mjs BUILD_DIR
//
// Starts hostbridge-sim and vela38-dsx from BUILD_DIR on free loopback ports, puts pods whose
// store and images already hold the model and the runtime image (and pods that refuse a
// deployment in each way) into the simulated world, and Prism's validating proxy in front of the
// service. First a whole deployment's life goes through the proxy, written against the client
// types generated from docs/openapi.yaml (contract.ts, compiled to out/ by `npm run check`).
// Then it deploys to the other pod through the API and talks to the served model with the pi
// coding agent (from the configuration the service hands out) and with the openai package, whole
// and streamed. Exits 0 when every check passed; each step prints what it saw.
import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, mkdirSync, readFileSync, writeFileSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";
import OpenAI from "openai";
import { checkContract } from "./out/contract.js";

const here = dirname(fileURLToPath(import.meta.url));
const build = resolve(process.argv[2] ?? "build/release");
const USER = "demo";
const SERIAL = "THOR-CLIENTS-1";
const POD_IP = "127.0.0.51";
// The pods of the contract's run (contract.ts).
const CONTRACT_PODS = {
  deploy: "THOR-CONTRACT-1",
  blocked: "THOR-CONTRACT-BLOCKED",
  own: "THOR-CONTRACT-OWN",
  small: "THOR-CONTRACT-SMALL",
  offline: "THOR-CONTRACT-OFFLINE",
};
const GiB = 1024 ** 3;
const PROVIDER = "vela-3-8-27b";
const MODEL = "vela-3.8-27b-uncensored";
const REPLY = "Hello from the simulated Vela 3.8 27B.";

const work = mkdtempSync(join(tmpdir(), "dsx-clients-"));
const children = [];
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

function startChild(name, exe, args, env = {}) {
  const out = [];
  const child = spawn(exe, args, { env: { ...process.env, ...env }, stdio: ["ignore", "pipe", "pipe"] });
  for (const s of [child.stdout, child.stderr]) s.on("data", (d) => out.push(d));
  child.on("exit", (code, sig) => {
    if (!child.stopping) console.error(`${name} exited (${code ?? sig}):\n${Buffer.concat(out)}`);
  });
  child.stopping = false;
  children.push(child);
  return child;
}

// Stops the children, waits for them to exit (5 s at most) and removes the temporary files.
async function stopAll() {
  await Promise.all(
    children.map((c) => {
      c.stopping = true;
      if (c.exitCode !== null || c.signalCode !== null) return undefined;
      const exited = new Promise((ok) => c.once("exit", ok));
      c.kill("SIGTERM");
      return Promise.race([exited, new Promise((ok) => setTimeout(ok, 5000))]);
    }),
  );
  rmSync(work, { recursive: true, force: true });
}

async function call(method, url, body) {
  const res = await fetch(url, {
    method,
    headers: { "Content-Type": "application/json", "X-QV-User-ID": USER },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  let json;
  try {
    json = JSON.parse(text);
  } catch {
    json = undefined;
  }
  return { status: res.status, json, text };
}

async function waitFor(what, seconds, probe) {
  const until = Date.now() + seconds * 1000;
  for (;;) {
    try {
      const v = await probe();
      if (v) return v;
    } catch {}
    if (Date.now() > until) throw new Error(`timed out after ${seconds} s waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

// The model files the service installs, per role, as compiled into it.
const manifest = JSON.parse(
  readFileSync(join(here, "..", "..", "src", "dsx", "catalog", "model_manifest.json"), "utf8"),
);

// A world of one user with two pods that already hold every model file and the runtime image,
// and for the contract's run one pod whose memory another model service takes, one that runs an
// earlier deployment of this model, one with too little memory and an offline one.
function scenarioFor(descriptor) {
  const files = {};
  for (const m of manifest.models) {
    for (const f of m.files) files[`${m.role}/${f.path}`] = { size: f.size, sha256: f.sha256 };
  }
  assert.ok(Object.keys(files).length > 0, "the descriptor lists no model files");
  const pod = {
    serialNumber: SERIAL,
    name: "Thor clients pod",
    ip: POD_IP,
    store: { root: "/hbxapp/agent/models", files },
    images: [descriptor.runtimeImage.image],
  };
  if (descriptor.runtimeCache?.fingerprint) pod.cacheFingerprint = descriptor.runtimeCache.fingerprint;
  const c = CONTRACT_PODS;
  const pods = [
    pod,
    { ...pod, serialNumber: c.deploy, name: "Thor contract", ip: "127.0.0.52" },
    { serialNumber: c.blocked, ip: "127.0.0.53",
      ollama: [{ pkgId: "com.hbxapp.ollama", name: "qwen3:235b", model: "qwen3:235b", memoryUsage: 100 * GiB }] },
    { serialNumber: c.own, ip: "127.0.0.54",
      services: { "kestrelrun-vela38-uncensored": { memoryUsage: 80 * GiB } } },
    { serialNumber: c.small, ip: "127.0.0.55", memoryTotalBytes: 48 * GiB },
    { serialNumber: c.offline, ip: "127.0.0.56", online: false },
  ];
  return { users: [{ id: USER, pods }] };
}

async function deploy(svc) {
  const created = await call("POST", `${svc}/api/v1/deployments`, { serialNumber: SERIAL });
  assert.equal(created.status, 202, created.text);
  log("deployment created:", created.text.slice(0, 200));
  let last = "";
  const record = await waitFor("the deployment to succeed", 180, async () => {
    const list = (await call("GET", `${svc}/api/v1/deployments`)).json;
    const r = (Array.isArray(list) ? list : list.deployments ?? []).find((d) => d.serialNumber === SERIAL);
    if (!r) return undefined;
    const now = `${r.status}/${r.stage ?? ""}`;
    if (now !== last) log("deployment:", now, r.message ?? "");
    last = now;
    if (r.status === "failed" || r.status === "canceled") throw Object.assign(new Error(), { fatal: r });
    return r.status === "succeeded" ? r : undefined;
  }).catch((e) => {
    if (e.fatal) throw new Error(`deployment ended ${e.fatal.status}: ${JSON.stringify(e.fatal)}`);
    throw e;
  });
  return record;
}

async function modelRequests(sim) {
  return (await call("GET", `${sim}/sim/v1/state`)).json.modelRequests;
}

function runPi(config, mode) {
  const home = join(work, "home");
  const cwd = join(work, "empty");
  mkdirSync(join(home, ".pi", "agent"), { recursive: true });
  mkdirSync(cwd, { recursive: true });
  writeFileSync(join(home, ".pi", "agent", "models.json"), JSON.stringify(config, null, 2));
  writeFileSync(
    join(home, ".pi", "agent", "settings.json"),
    JSON.stringify({ retry: { enabled: false, provider: { maxRetries: 0 } } }),
  );
  const args = ["-p", "Say hello.", "--provider", PROVIDER, "--model", MODEL, "--no-session",
                "--no-tools", "--no-context-files", ...(mode ? ["--mode", mode] : [])];
  log("pi", args.map((a) => (a.includes(" ") ? JSON.stringify(a) : a)).join(" "));
  const pi = spawnSync(join(here, "node_modules", ".bin", "pi"), args, {
    cwd,
    stdio: ["ignore", "pipe", "pipe"],
    encoding: "utf8",
    timeout: 60_000,
    env: { ...process.env, HOME: home, PI_OFFLINE: "1", PI_SKIP_VERSION_CHECK: "1", PI_TELEMETRY: "0" },
  });
  log(`pi exited ${pi.status ?? pi.signal}; stdout: ${JSON.stringify(mode ? `${pi.stdout.length} bytes of events` : pi.stdout)}`);
  if (pi.stderr) log(`pi stderr: ${JSON.stringify(pi.stderr)}`);
  assert.equal(pi.status, 0, "pi failed");
  assert.ok(pi.stdout.includes(REPLY), "pi did not print the model's answer");
  return pi.stdout;
}

async function main() {
  const simPort = await freePort();
  const svcPort = await freePort();
  const sim = `http://127.0.0.1:${simPort}`;
  const svc = `http://127.0.0.1:${svcPort}`;
  const drive = join(work, "drive");
  mkdirSync(join(work, "data"), { recursive: true });
  startChild("hostbridge-sim", join(build, "hostbridge-sim"),
             ["-listen", `127.0.0.1:${simPort}`, "-drive", drive, "-speed", "50"]);
  await waitFor("hostbridge-sim", 20, async () => (await call("GET", `${sim}/sim/v1/state`)).status === 200);
  // No default identity: every call names its user, and one without answers 401.
  startChild("vela38-dsx", join(build, "vela38-dsx"),
             ["-port", String(svcPort), "-backend-url", sim, "-data-dir", join(work, "data")],
             { VELA_NETWORK_DRIVE_MOUNT: drive, BRAMBLE_USER_ID: "" });
  await waitFor("vela38-dsx", 20, async () => (await call("GET", `${svc}/api/v1/health`)).status === 200);
  const descriptor = (await call("GET", `${svc}/api/v1/descriptor`)).json;
  const put = await call("PUT", `${sim}/sim/v1/scenario`, scenarioFor(descriptor));
  assert.equal(put.status, 200, put.text);

  // 1. The API's contract: a whole deployment's life through Prism's validating proxy.
  const document = join(here, "..", "..", "docs", "openapi.yaml");
  const proxyPort = await freePort();
  const proxy = `http://127.0.0.1:${proxyPort}`;
  startChild("prism", join(here, "node_modules", ".bin", "prism"),
             ["proxy", document, svc, "--errors", "--host", "127.0.0.1", "--port", String(proxyPort)]);
  await waitFor("prism", 60, async () => (await fetch(`${proxy}/api/v1/health`)).status === 200);
  await checkContract({ documentPath: document, proxy, service: svc, user: USER, pods: CONTRACT_PODS, log });
  log("the API answered as docs/openapi.yaml describes");

  // 2. A deployment through the API, to the end.
  const record = await deploy(svc);
  log(`deployment ${record.id} succeeded at ${record.apiUrl}`);

  // 3. The Pi Agent configuration the service hands out.
  const cfg = await call("GET", `${svc}/api/v1/deployments/${record.id}/pi-agent-config`);
  assert.equal(cfg.status, 200, cfg.text);
  log("pi-agent-config:", JSON.stringify(cfg.json));
  const apiUrl = record.apiUrl.replace(/\/+$/, "");
  const provider = cfg.json.config.providers[PROVIDER];
  assert.ok(provider, `the configuration has no provider ${PROVIDER}`);
  assert.equal(provider.baseUrl.replace(/\/+$/, ""), apiUrl);
  assert.equal(provider.apiKey, record.apiKey);

  // 4. The pi agent, non-interactively.
  const before = (await modelRequests(sim)).length;
  runPi(cfg.json.config);
  const piSent = (await modelRequests(sim)).slice(before);
  log("pi sent:", JSON.stringify(piSent));
  const chatPath = new URL(`${apiUrl}/chat/completions`).pathname;
  const endpoint = new URL(apiUrl).host;
  assert.ok(
    piSent.some((r) => r.endpoint === endpoint && r.method === "POST" && r.path === chatPath &&
                       r.authorization === `Bearer ${record.apiKey}` && r.model === MODEL),
    "the simulator did not see pi's chat at the record's apiUrl with its key",
  );

  // The same in pi's JSON mode, which shows the usage pi took from the streamed answer.
  const events = runPi(cfg.json.config, "json")
    .split("\n")
    .filter((l) => l.startsWith("{"))
    .map((l) => JSON.parse(l));
  const turn = events.findLast((e) => e.type === "turn_end");
  log("pi turn usage:", JSON.stringify(turn?.message?.usage));
  assert.ok(turn?.message?.usage?.totalTokens > 0, "pi saw no usage in the streamed answer");

  // 5. The openai package at the record's apiUrl with its apiKey.
  const beforeOpenAI = (await modelRequests(sim)).length;
  const client = new OpenAI({ baseURL: apiUrl, apiKey: record.apiKey, maxRetries: 0, timeout: 20_000 });
  const models = [];
  for await (const m of client.models.list()) models.push(m.id);
  log("openai models.list:", JSON.stringify(models));
  assert.deepEqual(models, [MODEL]);

  const messages = [{ role: "user", content: "Say hello." }];
  const whole = await client.chat.completions.create({ model: MODEL, messages, max_tokens: 64 });
  log("openai chat (whole):", JSON.stringify(whole.choices[0].message.content), "usage", JSON.stringify(whole.usage));
  assert.equal(whole.choices[0].message.content, REPLY);
  assert.equal(whole.choices[0].finish_reason, "stop");

  const stream = await client.chat.completions.create({
    model: MODEL, messages, max_tokens: 64, stream: true, stream_options: { include_usage: true },
  });
  let text = "";
  let usage;
  for await (const chunk of stream) {
    text += chunk.choices[0]?.delta?.content ?? "";
    if (chunk.usage) usage = chunk.usage;
  }
  log("openai chat (streamed):", JSON.stringify(text), "usage", JSON.stringify(usage));
  assert.equal(text, REPLY);
  assert.ok(usage && usage.total_tokens > 0, "the stream carried no usage");

  const all = await modelRequests(sim);
  log("openai sent:", JSON.stringify(all.slice(beforeOpenAI)));
  assert.ok(all.every((r) => r.authorization === `Bearer ${record.apiKey}`), "a request without the key");
  log("all client checks passed");
}

process.on("SIGINT", () => stopAll().then(() => process.exit(130)));
main()
  .then(() => stopAll().then(() => process.exit(0)))
  .catch((e) => {
    console.error("FAILED:", e.stack ?? e);
    return stopAll().then(() => process.exit(1));
  });
