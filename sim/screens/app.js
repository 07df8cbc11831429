// The model-store screens for Vela 3.8 27B: pods, settings, fit check, deployments followed live,
// their actions, the Pi Agent configuration and a chat with the deployed model.
//
// Every request goes to /atrium/api/v1 (the platform's gateway passes it on to the service with
// the user's identity); a model's chat goes to /atrium/pods/<sn>/v1. Texts about the work are the
// service's own; the screens add only labels and figures.
import { createParser } from "./eventsource-parser.js";

const API = "/atrium/api/v1";
// The service's rule for concurrency: a context longer than this runs one sequence at a time.
const SINGLE_STREAM_ABOVE = 65536;
const RETRY_MS = 1000;

const STATUS = {
  queued: ["等待中", ""],
  deploying: ["部署中", "warn"],
  starting: ["启动中", "warn"],
  succeeded: ["已部署", "good"],
  failed: ["失败", "bad"],
  canceled: ["已取消", ""],
  stopped: ["已停止", ""],
};
const SERVICE_STATE = { running: ["运行中", "good"], not_running: ["未运行", "bad"], unknown: ["状态未知", ""] };
const UNDER_WAY = new Set(["queued", "deploying", "starting"]);

const $ = (id) => document.getElementById(id);
const state = {
  catalog: null,
  devices: [],
  fits: new Map(), // serial number -> requirements answer
  records: new Map(), // id -> record
  cards: new Map(), // id -> its card
  lastEventId: "",
  events: null,
  away: false,
};

// ---- talking to the service ----------------------------------------------------------------

class Away extends Error {}

// One API call: {status, data}. Throws Away when the service cannot be reached.
async function api(method, path, body) {
  let res;
  try {
    res = await fetch(API + path, {
      method,
      headers: body === undefined ? {} : { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
  } catch {
    serviceAway();
    throw new Away();
  }
  const text = await res.text();
  let data = null;
  try {
    data = text ? JSON.parse(text) : null;
  } catch {
    data = null;
  }
  // A 502 is the gateway's "cannot reach" or the service's own "the host bridge failed": the
  // health check tells which.
  if (res.status === 502 && !(await serviceAnswers())) {
    serviceAway();
    throw new Away();
  }
  return { status: res.status, data };
}

async function serviceAnswers() {
  try {
    return (await fetch(API + "/health")).ok;
  } catch {
    return false;
  }
}

function errorText(answer, fallback) {
  return (answer && answer.data && answer.data.error) || fallback;
}

function serviceAway() {
  if (state.away) return;
  state.away = true;
  showConnection();
  if (state.events) state.events.close();
  state.events = null;
  waitForService();
}

async function waitForService() {
  while (!(await serviceAnswers())) await sleep(RETRY_MS);
  state.away = false;
  showConnection();
  openEvents();
  loadPods();
}

function showConnection() {
  const el = $("connection");
  el.classList.toggle("away", state.away);
  const live = !state.away && state.events && state.events.readyState === EventSource.OPEN;
  el.classList.toggle("live", Boolean(live));
  el.textContent = state.away
    ? "Vela 3.8 27B 服务暂时无法连接，正在重新连接…"
    : live
      ? "已连接 · 实时更新"
      : "正在连接服务…";
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// ---- the record stream ---------------------------------------------------------------------

// Follows the records' changes; after a drop the browser resumes with Last-Event-ID, and after
// the service was away the stream is opened again at the last change seen (?since=).
function openEvents() {
  if (state.events) state.events.close();
  const since = state.lastEventId ? "?since=" + encodeURIComponent(state.lastEventId) : "";
  const events = new EventSource(API + "/deployments/events" + since);
  state.events = events;
  let snapshot = null; // ids named by a snapshot under way
  events.onopen = showConnection;
  events.addEventListener("snapshot", (e) => {
    const phase = JSON.parse(e.data).phase;
    if (phase === "begin") snapshot = new Set();
    if (phase === "end" && snapshot) {
      for (const id of [...state.records.keys()]) if (!snapshot.has(id)) removeRecord(id);
      snapshot = null;
    }
    remember(e);
  });
  events.addEventListener("record", (e) => {
    const record = JSON.parse(e.data);
    if (snapshot) snapshot.add(record.id);
    putRecord(record);
    remember(e);
  });
  events.addEventListener("deleted", (e) => {
    removeRecord(JSON.parse(e.data).id);
    remember(e);
  });
  events.onerror = async () => {
    showConnection();
    if (events.readyState !== EventSource.CLOSED || state.events !== events) return;
    // The browser gave up (an answer that is not a stream): the service may be away.
    state.events = null;
    if (!(await serviceAnswers())) return serviceAway();
    await sleep(RETRY_MS);
    if (!state.events && !state.away) openEvents();
  };
}

function remember(e) {
  if (e.lastEventId) state.lastEventId = e.lastEventId;
}

// ---- catalog and settings ------------------------------------------------------------------

async function loadCatalog() {
  for (;;) {
    try {
      const answer = await api("GET", "/descriptor");
      if (answer.status === 200) return showCatalog(answer.data);
    } catch (e) {
      if (!(e instanceof Away)) throw e;
    }
    await sleep(RETRY_MS);
  }
}

function parameter(id) {
  return (state.catalog.parameters || []).find((p) => p.id === id);
}

function showCatalog(catalog) {
  state.catalog = catalog;
  const model = catalog.model;
  const total = catalog.modelSources ? catalog.modelSources.totalSize : 0;
  $("model-title").textContent = catalog.name;
  $("model-summary").textContent =
    `模型文件共 ${gib(total)}，先下载到网络存储 ${model.networkDrivePath}，校验后传输到算力舱。` +
    `支持的算力舱：${catalog.supportedDevices.join("、")}。`;
  const mode = (catalog.modes || [])[0];
  $("mode-description").textContent = mode ? `${mode.title}：${mode.description}` : "";

  const context = parameter("contextLength");
  const input = $("context-length");
  $("context-length-label").textContent = context.label;
  $("context-length-unit").textContent = context.unit || "";
  input.min = context.min;
  input.max = context.max;
  input.step = context.step || 1;
  input.value = context.default;
  $("context-length-help").textContent =
    `${context.description} 可选 ${context.min} 至 ${context.max} tokens。`;

  const provider = parameter("modelProvider");
  const select = $("model-provider");
  $("model-provider-label").textContent = provider.label;
  select.replaceChildren(
    ...provider.options.map((o) => new Option(o.label, o.value, o.value === provider.default, o.value === provider.default)),
  );
  $("model-provider-help").textContent = provider.description;
  showConcurrency();
}

// The context length asked for, or null when it is not a whole number within the catalog's limits.
function contextLength() {
  const context = parameter("contextLength");
  const value = Number($("context-length").value);
  if (!Number.isInteger(value) || value < context.min || value > context.max) return null;
  return value;
}

function showConcurrency() {
  const max = state.catalog.model.maxConcurrency || 8;
  const length = contextLength();
  const error = $("context-length-error");
  error.hidden = length !== null;
  const context = parameter("contextLength");
  error.textContent = `请输入 ${context.min} 至 ${context.max} 之间的整数。`;
  $("context-length").setAttribute("aria-invalid", String(length === null));
  const k = length !== null && length > SINGLE_STREAM_ABOVE ? 1 : max;
  $("concurrency").textContent = `${k} 路`;
  $("concurrency-help").textContent =
    `由上下文长度决定：不超过 ${SINGLE_STREAM_ABOVE} tokens 时同时服务 ${max} 路请求；更长的上下文只支持 1 路。`;
}

// ---- pods and the fit check ----------------------------------------------------------------

let podsLoading = null;
async function loadPods() {
  if (podsLoading) return podsLoading;
  podsLoading = (async () => {
    try {
      const answer = await api("GET", "/devices");
      if (answer.status !== 200) {
        $("pods-note").textContent = errorText(answer, "读取算力舱失败");
        return;
      }
      state.devices = answer.data;
      $("pods-note").textContent = state.devices.length
        ? "勾选要部署的算力舱；每台都会先检查统一内存。"
        : "没有可以运行 Vela 3.8 27B 的算力舱。";
      showPods();
      await checkFits();
    } catch (e) {
      if (!(e instanceof Away)) throw e;
    } finally {
      podsLoading = null;
    }
  })();
  return podsLoading;
}

// Asks the service, for every online pod, whether the model fits with the chosen context length.
async function checkFits() {
  const length = contextLength();
  if (length === null) return;
  await Promise.all(
    state.devices
      .filter((d) => d.online)
      .map(async (d) => {
        const q = `?serialNumber=${encodeURIComponent(d.serialNumber)}&contextLength=${length}`;
        const answer = await api("GET", "/deployments/requirements" + q);
        state.fits.set(d.serialNumber, answer.status === 200 ? answer.data : { online: false, error: errorText(answer, "检查失败") });
        showPods();
      }),
  );
}

function underWayOn(sn) {
  return [...state.records.values()].find((r) => r.serialNumber === sn && UNDER_WAY.has(r.status));
}

function showPods() {
  const list = $("pods");
  const picked = new Set([...list.querySelectorAll(".pod-pick:checked")].map((c) => c.value));
  list.replaceChildren(...state.devices.map((d) => podCard(d, picked.has(d.serialNumber))));
  showDeploySummary();
}

function podCard(device, picked) {
  const card = $("pod-template").content.firstElementChild.cloneNode(true);
  const id = "pod-" + device.serialNumber;
  card.id = id;
  card.dataset.serial = device.serialNumber;
  const pick = card.querySelector(".pod-pick");
  pick.value = device.serialNumber;
  pick.id = id + "-pick";
  card.querySelector(".pod-name").textContent = device.name || device.serialNumber;
  const badges = card.querySelector(".badges");
  badges.append(badge(device.online ? "在线" : "离线", device.online ? "good" : "bad"));
  badges.append(badge("支持", "good"));
  if (device.modelReady) badges.append(badge("已安装模型", "good"));
  card.querySelector(".pod-meta").textContent = `${device.model} · ${device.serialNumber}`;

  const fit = state.fits.get(device.serialNumber);
  const busy = underWayOn(device.serialNumber);
  const fitEl = card.querySelector(".fit");
  if (!device.online) {
    card.classList.add("unavailable");
    fitEl.textContent = "算力舱离线，无法部署。";
    fitEl.classList.add("bad");
  } else if (busy) {
    fitEl.textContent = "该算力舱的部署正在进行。";
  } else if (!fit) {
    fitEl.textContent = "正在检查统一内存…";
  } else {
    showFit(fitEl, fit);
    figures(card.querySelector(".pod-memory"), memoryFigures(fit));
  }
  pick.disabled = !device.online || Boolean(busy) || !fit || !fits(fit).deployable;
  pick.checked = picked && !pick.disabled;
  pick.addEventListener("change", showDeploySummary);
  return card;
}

// What a requirements answer means for a deployment: whether it can go ahead, and what the user
// must agree to stop first.
function fits(fit) {
  if (fit.online === false || (fit.error && !fit.blocked)) return { deployable: false, consent: [] };
  const consent = [];
  if (fit.requiresStop) consent.push(...ownServiceConsent(fit.reasons));
  if (fit.blocked) consent.push(...protectedConsent(fit.protectedProcessIds, fit.blockReasons));
  return { deployable: true, consent };
}

function memoryFigures(fit) {
  if (!fit.resources) return [];
  return [
    ["统一内存", gib(fit.resources.memoryTotalBytes)],
    ["当前可用", gib(fit.availableMemoryBytes)],
    ["部署需要", `${gib(fit.requiredMemoryBytes)}（含 ${gib(fit.safeReserveBytes)} 启动余量）`],
    ["部署后剩余", gib(Math.max(0, fit.remainingMemoryBytes))],
  ];
}

function showFit(el, fit) {
  el.replaceChildren();
  const say = (text) => el.append(paragraph(text));
  if (fit.online === false) {
    el.classList.add("bad");
    say(`无法检查内存：${fit.error || fit.resourceError || ""}`);
  } else if (fit.blocked) {
    el.classList.add("warn");
    for (const r of fit.blockReasons || []) say(r);
    say(`部署前需要停止：${(fit.protectedProcessIds || []).join("、")}`);
  } else if (fit.error) {
    el.classList.add("bad");
    say(fit.error);
  } else if (fit.requiresStop) {
    el.classList.add("warn");
    for (const r of fit.reasons || []) say(r);
    say("部署前需要停止本算力舱上正在运行的 Vela 3.8 27B 模型服务。");
  } else {
    el.classList.add("good");
    say("统一内存充足，可以部署。");
  }
}

function ownServiceConsent(reasons) {
  return [{ kind: "existing", label: "停止正在运行的 Vela 3.8 27B 模型服务（较早的部署）", detail: (reasons || []).join("；") }];
}

function protectedConsent(ids, reasons) {
  return (ids || []).map((processId) => ({
    kind: "protected",
    processId,
    label: `停止其他模型服务 ${processId}`,
    detail: (reasons || []).join("；"),
  }));
}

function pickedPods() {
  return [...$("pods").querySelectorAll(".pod-pick:checked")].map((c) => c.value);
}

function showDeploySummary() {
  const picked = pickedPods();
  const names = picked.map((sn) => deviceName(sn));
  $("deploy").disabled = picked.length === 0 || contextLength() === null || state.away;
  $("deploy-summary").textContent = picked.length
    ? `将部署到：${names.join("、")}`
    : "选择要部署的算力舱。";
}

function deviceName(sn) {
  const d = state.devices.find((x) => x.serialNumber === sn);
  return (d && d.name) || sn;
}

// ---- deploying -----------------------------------------------------------------------------

async function deploy() {
  const serialNumbers = pickedPods();
  const length = contextLength();
  if (!serialNumbers.length || length === null) return;
  const error = $("deploy-error");
  error.hidden = true;
  const request = {
    serialNumbers,
    parameters: { contextLength: length, modelProvider: $("model-provider").value },
  };
  // What the fit check already said must stop is asked before the request goes out.
  const needed = serialNumbers.flatMap((sn) => consentFor(deviceName(sn), fits(state.fits.get(sn) || {}).consent));
  if (needed.length && !(await agreeTo(needed, request))) return;
  $("deploy").disabled = true;
  try {
    for (;;) {
      const answer = await api("POST", "/deployments", request);
      if (answer.status === 202) {
        const records = answer.data.records || [answer.data];
        records.forEach(putRecord);
        $("pods").querySelectorAll(".pod-pick").forEach((c) => (c.checked = false));
        $(`record-${records[0].id}`)?.scrollIntoView({ block: "nearest" });
        break;
      }
      // The service found more to stop than the fit check did: ask for that too.
      if (answer.status === 409 && answer.data && answer.data.requiresConfirmation) {
        const consent = [];
        if (answer.data.requiresStop) consent.push(...ownServiceConsent(answer.data.reasons));
        if (answer.data.blocked) consent.push(...protectedConsent(answer.data.protectedProcessIds, answer.data.blockReasons));
        if (consent.length && (await agreeTo(consent, request))) continue;
        break;
      }
      error.textContent = errorText(answer, `部署请求失败（${answer.status}）`);
      error.hidden = false;
      break;
    }
  } catch (e) {
    if (!(e instanceof Away)) throw e;
    error.textContent = "Vela 3.8 27B 服务暂时无法连接，请稍后再试。";
    error.hidden = false;
  } finally {
    showDeploySummary();
    loadPods();
  }
}

function consentFor(name, items) {
  return items.map((item) => ({ ...item, label: `${name}：${item.label}` }));
}

// Asks the user to agree to each stop by name; on yes, writes the consent into request.
function agreeTo(items, request) {
  const dialog = $("consent");
  const list = $("consent-items");
  const confirm = $("consent-confirm");
  list.replaceChildren(
    ...items.map((item, i) => {
      const row = document.createElement("div");
      row.className = "consent-item";
      const box = document.createElement("input");
      box.type = "checkbox";
      box.id = `consent-${i}`;
      const label = document.createElement("label");
      label.htmlFor = box.id;
      label.append(strong(item.label));
      if (item.detail) label.append(paragraph(item.detail));
      row.append(box, label);
      return row;
    }),
  );
  const boxes = [...list.querySelectorAll("input")];
  const update = () => (confirm.disabled = !boxes.every((b) => b.checked));
  boxes.forEach((b) => b.addEventListener("change", update));
  update();
  return new Promise((resolve) => {
    dialog.returnValue = "";
    dialog.onclose = () => {
      const yes = dialog.returnValue === "yes";
      if (yes) {
        if (items.some((i) => i.kind === "existing")) request.stopExisting = true;
        const ids = items.filter((i) => i.kind === "protected").map((i) => i.processId);
        if (ids.length) {
          request.stopProtected = true;
          request.protectedProcessIds = [...new Set([...(request.protectedProcessIds || []), ...ids])];
        }
      }
      resolve(yes);
    };
    confirm.value = "yes";
    dialog.showModal();
    boxes[0]?.focus();
  });
}

// Asks before an action that cannot be undone; true on yes.
function ask(title, text, yes) {
  const dialog = $("confirm");
  $("confirm-title").textContent = title;
  $("confirm-text").textContent = text;
  const button = $("confirm-yes");
  button.textContent = yes;
  button.value = "yes";
  return new Promise((resolve) => {
    dialog.returnValue = "";
    dialog.onclose = () => resolve(dialog.returnValue === "yes");
    dialog.showModal();
    dialog.querySelector("[data-close]").focus();
  });
}

// ---- records -------------------------------------------------------------------------------

function putRecord(record) {
  const before = state.records.get(record.id);
  state.records.set(record.id, record);
  let card = state.cards.get(record.id);
  if (!card) {
    card = recordCard(record);
    state.cards.set(record.id, card);
  }
  showRecord(card, record);
  orderRecords();
  // A deployment that ends, starts or stops changes what the pods can take.
  if (!before || before.status !== record.status) {
    if (before || !UNDER_WAY.has(record.status)) schedulePods();
    else showPods();
  }
}

let podsTimer = 0;
function schedulePods() {
  clearTimeout(podsTimer);
  podsTimer = setTimeout(loadPods, 300);
}

function removeRecord(id) {
  state.records.delete(id);
  state.cards.get(id)?.remove();
  state.cards.delete(id);
  $("records-empty").hidden = state.records.size > 0;
  schedulePods();
}

function orderRecords() {
  const list = $("records");
  const ordered = [...state.records.values()].sort((a, b) => (a.startedAt < b.startedAt ? 1 : -1));
  ordered.forEach((r, i) => {
    const card = state.cards.get(r.id);
    if (list.children[i] !== card) list.insertBefore(card, list.children[i] || null);
  });
  $("records-empty").hidden = state.records.size > 0;
}

function recordCard(record) {
  const card = $("record-template").content.firstElementChild.cloneNode(true);
  card.id = `record-${record.id}`;
  card.dataset.id = record.id;
  const title = card.querySelector(".record-title");
  title.id = `record-${record.id}-title`;
  card.setAttribute("aria-labelledby", title.id);
  card.querySelector(".bar").setAttribute("aria-labelledby", title.id);
  const input = card.querySelector(".chat-input");
  input.id = `record-${record.id}-chat`;
  card.querySelector(".chat-form label").htmlFor = input.id;
  card.querySelector(".chat-form").addEventListener("submit", (e) => {
    e.preventDefault();
    chat(card.dataset.id, input);
  });
  card.querySelector(".pi-agent-copy").addEventListener("click", () => copyConfig(card));
  return card;
}

function showRecord(card, r) {
  const [statusText, statusTone] = STATUS[r.status] || [r.status, ""];
  card.querySelector(".record-title").textContent = r.deviceName || r.serialNumber;
  const badges = card.querySelector(".badges");
  badges.replaceChildren(badge(statusText, statusTone));
  if (r.status === "succeeded" && r.serviceState) {
    const [text, tone] = SERVICE_STATE[r.serviceState] || [r.serviceState, ""];
    badges.append(badge(`模型服务${text}`, tone));
  }
  const stalled = isStalled(r);
  if (stalled) badges.append(badge("已停滞", "warn"));
  card.querySelector(".record-meta").textContent =
    `${r.modelName} · ${r.serialNumber} · 上下文 ${r.contextLength || 65536} tokens · 并发 ${r.maxNumSeqs} 路 · ${providerLabel(r.modelProvider)}`;

  showBar(card, r, stalled);
  const message = card.querySelector(".record-message");
  message.textContent = r.message;
  message.classList.toggle("stalled", stalled);
  figures(card.querySelector(".record-figures"), recordFigures(r, stalled));
  const error = card.querySelector(".record-error");
  error.hidden = !r.error;
  error.textContent = r.error || "";
  showActions(card, r);

  const finished = r.status === "succeeded" || r.status === "stopped";
  if (!finished) card.querySelector(".pi-agent").hidden = true;
  card.querySelector(".chat").hidden = !(r.status === "succeeded" && r.accessible && r.serviceState !== "not_running");

  const lines = card.querySelector(".log-lines");
  const logs = r.logs || [];
  card.querySelector(".record-log summary").textContent = `部署日志（${logs.length} 条）`;
  // The log only grows, except when a queued-again record starts a new run.
  if (lines.children.length > logs.length) lines.replaceChildren();
  for (const entry of logs.slice(lines.children.length)) {
    const li = document.createElement("li");
    const time = document.createElement("time");
    time.dateTime = entry.timestamp;
    time.textContent = new Date(entry.timestamp).toLocaleTimeString("zh-CN", { hour12: false });
    li.append(time, entry.message);
    lines.append(li);
  }
}

// A step that counts bytes, has moved some and not all, and moves none now.
function isStalled(r) {
  return UNDER_WAY.has(r.status) && r.totalBytes > 0 && r.currentBytes > 0 &&
    r.currentBytes < r.totalBytes && !r.speedBytesPerSecond;
}

// The bar is the record's overallPercent while it is under way, full once it has succeeded, and
// without a value while the service does not know yet.
function showBar(card, r, stalled) {
  const bar = card.querySelector(".bar");
  const progress = card.querySelector(".progress");
  const percent = card.querySelector(".percent");
  const value = r.status === "succeeded" ? 100 : UNDER_WAY.has(r.status) ? r.overallPercent : undefined;
  progress.hidden = !(UNDER_WAY.has(r.status) || r.status === "succeeded");
  bar.classList.toggle("indeterminate", value === undefined);
  bar.classList.toggle("stalled", stalled);
  bar.classList.toggle("done", r.status === "succeeded");
  if (value === undefined) {
    bar.removeAttribute("aria-valuenow");
    bar.setAttribute("aria-valuetext", "正在估算所需时间");
    percent.textContent = "";
    bar.querySelector(".fill").style.width = "";
  } else {
    bar.setAttribute("aria-valuenow", String(value));
    const left = UNDER_WAY.has(r.status) && r.overallEtaSeconds !== undefined ? `，剩余约 ${duration(r.overallEtaSeconds)}` : "";
    bar.setAttribute("aria-valuetext", `${value}%${left}${stalled ? "，已停滞" : ""}`);
    percent.textContent = `${value}%`;
    bar.querySelector(".fill").style.width = `${value}%`;
  }
}

function recordFigures(r, stalled) {
  const rows = [];
  if (UNDER_WAY.has(r.status)) {
    rows.push(["阶段", stageLabel(r.stage)]);
    if (r.overallEtaSeconds !== undefined) rows.push(["剩余时间", duration(r.overallEtaSeconds), { seconds: r.overallEtaSeconds, role: "time-left" }]);
    if (r.totalBytes > 0 && r.currentBytes < r.totalBytes) {
      if (r.currentFile) {
        const index = r.totalFiles ? `（${(r.currentFileIndex || 0) + 1}/${r.totalFiles}）` : "";
        rows.push(["文件", r.currentFile + index]);
      }
      rows.push(["已传输", `${gib(r.currentBytes || 0)} / ${gib(r.totalBytes)}`]);
      rows.push(["速度", stalled ? "已停滞，没有新的数据" : r.speedBytesPerSecond ? speed(r.speedBytesPerSecond) : "正在测量"]);
      if (r.etaSeconds && !stalled) rows.push(["本步剩余", duration(r.etaSeconds)]);
    }
  }
  if (r.apiUrl && (r.status === "succeeded" || r.status === "stopped")) rows.push(["模型地址", r.apiUrl]);
  if (r.status === "succeeded" && r.memoryUsageBytes) rows.push(["占用内存", gib(r.memoryUsageBytes)]);
  if (r.diskUsageBytes) rows.push(["占用存储", gib(r.diskUsageBytes) + (r.diskUsageEstimated ? "（估计）" : "")]);
  return rows;
}

const STAGES = {
  queued: "排队", checking: "检查环境", stopping: "停止其他服务", downloading: "下载", verifying: "校验",
  transferring: "传输到算力舱", loading: "导入运行镜像", prepare: "准备", deploying: "部署服务",
  pulling: "拉取镜像", preparing_cache: "准备缓存", restoring_cache: "恢复缓存", starting: "启动",
  loading_weights: "加载权重", initializing_kv: "初始化 KV 缓存", compiling_kernels: "编译内核",
  waiting: "等待服务", health_check: "健康检查", ready: "就绪", succeeded: "完成", completed: "完成",
};
const stageLabel = (stage) => STAGES[stage] || stage;

function providerLabel(value) {
  const p = state.catalog && parameter("modelProvider");
  const o = p && p.options.find((x) => x.value === value);
  return o ? o.label : value;
}

function showActions(card, r) {
  const actions = card.querySelector(".actions");
  const buttons = [button("重命名", "secondary", () => rename(r.id))];
  if (UNDER_WAY.has(r.status) && r.status !== "starting") buttons.push(button("取消部署", "secondary", () => cancel(r.id)));
  const running = r.status === "succeeded" && r.serviceState !== "not_running";
  if (running) buttons.push(button("停止", "secondary", () => stop(r.id)));
  if (r.status === "stopped" || (r.status === "succeeded" && r.serviceState === "not_running"))
    buttons.push(button("启动", "primary", () => start(r.id)));
  if (r.status === "succeeded" || r.status === "stopped") buttons.push(button("Pi Agent 配置", "secondary", () => showConfig(r.id)));
  buttons.push(button("删除", "secondary", () => remove(r.id)));
  // Redrawn only when the set of actions changes, so focus stays where it was.
  const key = buttons.map((b) => b.textContent).join("|");
  if (actions.dataset.key === key) return;
  actions.dataset.key = key;
  actions.replaceChildren(...buttons);
}

// Runs an action of a record's card: its buttons wait, and its error is shown on the card.
async function act(id, work) {
  const card = state.cards.get(id);
  const buttons = card ? [...card.querySelectorAll(".actions button")] : [];
  buttons.forEach((b) => (b.disabled = true));
  const error = card?.querySelector(".record-error");
  try {
    const problem = await work();
    if (problem && error) {
      error.textContent = problem;
      error.hidden = false;
    }
  } catch (e) {
    if (!(e instanceof Away)) throw e;
    if (error) {
      error.textContent = "Vela 3.8 27B 服务暂时无法连接，请稍后再试。";
      error.hidden = false;
    }
  } finally {
    buttons.forEach((b) => (b.disabled = false));
  }
}

function nameOf(id) {
  const r = state.records.get(id);
  return r ? r.deviceName || r.serialNumber : "";
}

// Runs a record action on the service; the answered record is shown, an error text returned.
async function recordAction(method, path, body, ok = [200, 202]) {
  const answer = await api(method, path, body);
  if (ok.includes(answer.status)) {
    if (answer.data && answer.data.id) putRecord(answer.data);
    return null;
  }
  return errorText(answer, `操作失败（${answer.status}）`);
}

async function cancel(id) {
  if (!(await ask("取消部署？", `${nameOf(id)} 上的部署将停止，已下载的文件保留在网络存储。`, "取消部署"))) return;
  act(id, () => recordAction("POST", `/deployments/${id}/cancel`));
}

async function stop(id) {
  if (!(await ask("停止模型服务？", `${nameOf(id)} 上的 Vela 3.8 27B 将停止运行，模型文件保留在算力舱。`, "停止"))) return;
  act(id, () => recordAction("POST", `/deployments/${id}/stop`));
}

function start(id) {
  act(id, async () => {
    const request = {};
    for (;;) {
      const answer = await api("POST", `/deployments/${id}/start`, request);
      if (answer.status === 200 || answer.status === 202) {
        putRecord(answer.data);
        return null;
      }
      const d = answer.data || {};
      if (answer.status === 409 && (d.requiresStop || d.blocked)) {
        const consent = [];
        if (d.requiresStop) consent.push(...ownServiceConsent(d.reasons));
        if (d.blocked) consent.push(...protectedConsent(d.protectedProcessIds, d.blockReasons));
        if (await agreeTo(consentFor(nameOf(id), consent), request)) continue;
        return null;
      }
      return errorText(answer, `启动失败（${answer.status}）`);
    }
  });
}

async function remove(id) {
  const text = `${nameOf(id)} 上的 Vela 3.8 27B 模型服务和模型文件将被删除，部署记录也会移除。`;
  if (!(await ask("删除部署？", text, "删除"))) return;
  act(id, async () => {
    const problem = await recordAction("DELETE", `/deployments/${id}`, undefined, [204]);
    if (!problem) removeRecord(id);
    return problem;
  });
}

function rename(id) {
  const dialog = $("rename");
  const input = $("rename-input");
  const error = $("rename-error");
  input.value = nameOf(id);
  error.hidden = true;
  $("rename-form").onsubmit = async (e) => {
    e.preventDefault();
    try {
      const answer = await api("PATCH", `/deployments/${id}`, { deviceName: input.value });
      if (answer.status === 200) {
        putRecord(answer.data);
        dialog.close();
        return;
      }
      error.textContent = errorText(answer, `重命名失败（${answer.status}）`);
    } catch (e) {
      if (!(e instanceof Away)) throw e;
      error.textContent = "Vela 3.8 27B 服务暂时无法连接，请稍后再试。";
    }
    error.hidden = false;
  };
  dialog.showModal();
  input.select();
}

async function showConfig(id) {
  act(id, async () => {
    const answer = await api("GET", `/deployments/${id}/pi-agent-config`);
    if (answer.status !== 200) return errorText(answer, `读取 Pi Agent 配置失败（${answer.status}）`);
    const card = state.cards.get(id);
    const panel = card.querySelector(".pi-agent");
    card.querySelector(".pi-agent-path").textContent = `保存为 ${answer.data.path}`;
    card.querySelector(".pi-agent-config").textContent = JSON.stringify(answer.data.config, null, 2);
    card.querySelector(".pi-agent-copied").textContent = "";
    panel.hidden = false;
    card.querySelector(".pi-agent-copy").focus();
    return null;
  });
}

async function copyConfig(card) {
  const text = card.querySelector(".pi-agent-config").textContent;
  const said = card.querySelector(".pi-agent-copied");
  try {
    await navigator.clipboard.writeText(text);
    said.textContent = "已复制";
  } catch {
    // Without clipboard access the text is selected for the user to copy.
    const range = document.createRange();
    range.selectNodeContents(card.querySelector(".pi-agent-config"));
    getSelection().removeAllRanges();
    getSelection().addRange(range);
    said.textContent = "已选中，请按 Ctrl+C 复制";
  }
}

// ---- chat ----------------------------------------------------------------------------------

const conversations = new Map(); // record id -> messages so far

// Sends the message to the deployed model and shows its answer as it streams in.
async function chat(id, input) {
  const r = state.records.get(id);
  const text = input.value.trim();
  if (!r || !text) return;
  const card = state.cards.get(id);
  const log = card.querySelector(".chat-log");
  const send = card.querySelector(".chat-form button");
  const messages = conversations.get(id) || [];
  messages.push({ role: "user", content: text });
  conversations.set(id, messages);
  log.append(chatLine(text, "mine"));
  const answerLine = chatLine("", "model");
  answerLine.setAttribute("aria-busy", "true");
  log.append(answerLine);
  input.value = "";
  send.disabled = true;
  try {
    const res = await fetch(`/atrium/pods/${encodeURIComponent(r.serialNumber)}/v1/chat/completions`, {
      method: "POST",
      headers: { "Content-Type": "application/json", Authorization: `Bearer ${r.apiKey}`, Accept: "text/event-stream" },
      body: JSON.stringify({ model: r.modelId, messages, stream: true }),
    });
    if (!res.ok) {
      const body = await res.json().catch(() => ({}));
      answerLine.textContent = `模型没有回答：${(body.error && (body.error.message || body.error)) || res.status}`;
      return;
    }
    let answer = "";
    const parser = createParser({
      onEvent(event) {
        if (event.data === "[DONE]") return;
        const delta = JSON.parse(event.data).choices?.[0]?.delta?.content;
        if (delta) {
          answer += delta;
          answerLine.textContent = answer;
        }
      },
    });
    const reader = res.body.pipeThrough(new TextDecoderStream()).getReader();
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      parser.feed(value);
    }
    messages.push({ role: "assistant", content: answer });
  } catch {
    answerLine.textContent = "模型服务暂时无法连接。";
  } finally {
    answerLine.removeAttribute("aria-busy");
    send.disabled = false;
  }
}

function chatLine(text, who) {
  const li = document.createElement("li");
  li.className = who;
  li.textContent = text;
  return li;
}

// ---- small pieces --------------------------------------------------------------------------

function gib(bytes) {
  return `${((bytes || 0) / 2 ** 30).toFixed(1)} GiB`;
}

function speed(bytesPerSecond) {
  const mib = bytesPerSecond / 2 ** 20;
  return mib >= 1024 ? `${(mib / 1024).toFixed(2)} GiB/s` : `${mib.toFixed(1)} MiB/s`;
}

// "45 秒", "3 分 05 秒", "1 小时 02 分".
function duration(seconds) {
  const s = Math.max(0, Math.round(seconds));
  const two = (n) => String(n).padStart(2, "0");
  if (s < 60) return `${s} 秒`;
  if (s < 3600) return `${Math.floor(s / 60)} 分 ${two(s % 60)} 秒`;
  return `${Math.floor(s / 3600)} 小时 ${two(Math.floor((s % 3600) / 60))} 分`;
}

function badge(text, tone) {
  const span = document.createElement("span");
  span.className = "badge" + (tone ? " " + tone : "");
  span.textContent = text;
  return span;
}

function paragraph(text) {
  const p = document.createElement("p");
  p.textContent = text;
  return p;
}

function strong(text) {
  const b = document.createElement("strong");
  b.textContent = text;
  return b;
}

function button(text, kind, onClick) {
  const b = document.createElement("button");
  b.type = "button";
  b.className = kind;
  b.textContent = text;
  b.addEventListener("click", onClick);
  return b;
}

// Rows of a <dl>: [term, value, {seconds, role}?]; the extra data is kept on the value.
function figures(dl, rows) {
  dl.replaceChildren(
    ...rows.flatMap(([term, value, data]) => {
      const dt = document.createElement("dt");
      dt.textContent = term;
      const dd = document.createElement("dd");
      dd.textContent = value;
      if (data) {
        dd.dataset.role = data.role;
        dd.dataset.seconds = String(data.seconds);
      }
      return [dt, dd];
    }),
  );
}

// ---- start ---------------------------------------------------------------------------------

for (const dialog of document.querySelectorAll("dialog")) {
  dialog.querySelectorAll("[data-close]").forEach((b) => b.addEventListener("click", () => dialog.close()));
}
$("deploy").addEventListener("click", deploy);
$("refresh-pods").addEventListener("click", loadPods);
let fitTimer = 0;
$("context-length").addEventListener("input", () => {
  showConcurrency();
  showDeploySummary();
  clearTimeout(fitTimer);
  fitTimer = setTimeout(() => {
    state.fits.clear();
    showPods();
    checkFits().catch(() => {});
  }, 400);
});

await loadCatalog();
openEvents();
loadPods();
