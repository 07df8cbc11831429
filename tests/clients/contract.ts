// The API's contract, checked against the real service: a whole deployment's life driven through
// a validating proxy (Prism, started by run.mjs with --errors) by a client typed from
// docs/openapi.yaml (openapi-typescript's `paths`, openapi-fetch). Any request or answer the
// document does not describe comes back from the proxy as a violation, which fails the run; the
// event stream is read directly from the service and each event checked against the document's
// DeploymentEvent schema.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import createClient, { type Client } from "openapi-fetch";
import { Ajv2020 } from "ajv/dist/2020.js";
import addFormats from "ajv-formats";
import { parse as parseYAML } from "yaml";
import type { components, paths } from "./generated/openapi.js";

type DeploymentRecord = components["schemas"]["DeploymentRecord"];
type DeploymentEvent = components["schemas"]["DeploymentEvent"];

export interface ContractSetup {
  documentPath: string; // docs/openapi.yaml
  proxy: string; // Prism in front of the service
  service: string; // the service itself (event stream, 431)
  user: string;
  pods: {
    deploy: string; // holds the model files and the runtime image
    blocked: string; // another model service takes the memory
    own: string; // runs an earlier deployment of this model
    small: string; // too little memory, nothing to stop
    offline: string;
  };
  log: (...a: unknown[]) => void;
}

// Throws on the proxy's own answers: a violation of the document (with --errors the proxy answers
// it instead of the service's answer) or a request it could not match to the document.
async function checkedFetch(request: Request): Promise<Response> {
  const response = await fetch(request);
  const violations = response.headers.get("sl-violations");
  const type = response.headers.get("content-type") ?? "";
  if (violations || type.startsWith("application/problem+json")) {
    const body = await response.text();
    throw new Error(`${request.method} ${request.url}: the document does not describe this ` +
                    `exchange: ${violations ?? ""} ${body}`);
  }
  return response;
}

function sleep(ms: number) {
  return new Promise((r) => setTimeout(r, ms));
}

// The event stream of one user, read directly from the service: every event decoded and checked.
class EventReader {
  events: DeploymentEvent[] = [];
  private abort = new AbortController();
  private done: Promise<void>;

  constructor(url: string, user: string, check: (e: unknown) => void) {
    this.done = (async () => {
      const res = await fetch(url, { headers: { "X-QV-User-ID": user }, signal: this.abort.signal });
      assert.equal(res.status, 200);
      assert.match(res.headers.get("content-type") ?? "", /^text\/event-stream/);
      const decoder = new TextDecoder();
      let buffer = "";
      try {
        for await (const chunk of res.body as unknown as AsyncIterable<Uint8Array>) {
          buffer += decoder.decode(chunk, { stream: true });
          let end: number;
          while ((end = buffer.indexOf("\n\n")) >= 0) {
            const block = buffer.slice(0, end);
            buffer = buffer.slice(end + 2);
            const fields: Record<string, string> = {};
            for (const line of block.split("\n")) {
              if (line.startsWith(":") || line === "") continue;
              const at = line.indexOf(":");
              fields[line.slice(0, at)] = line.slice(at + 1).replace(/^ /, "");
            }
            if (fields.event === undefined) continue;
            const event: Record<string, unknown> = { event: fields.event, data: JSON.parse(fields.data) };
            if (fields.id !== undefined) event.id = fields.id;
            check(event);
            this.events.push(event as DeploymentEvent);
          }
        }
      } catch (e) {
        if (!this.abort.signal.aborted) throw e;
      }
    })();
  }

  async waitFor(what: string, seconds: number, found: (e: DeploymentEvent) => boolean) {
    const until = Date.now() + seconds * 1000;
    while (!this.events.some(found)) {
      if (Date.now() > until) throw new Error(`the event stream did not show ${what}`);
      await sleep(100);
    }
  }

  async close() {
    this.abort.abort();
    await this.done;
  }
}

// A validator of the document's schemas (JSON Schema 2020-12, as OpenAPI 3.1 uses).
function schemaChecker(document: Record<string, unknown>, name: string) {
  const ajv = new Ajv2020({ strict: false, allErrors: true });
  addFormats.default(ajv);
  ajv.addFormat("int64", true);
  ajv.addFormat("double", true);
  ajv.addSchema({ ...document, $id: "openapi.json" });
  const validate = ajv.getSchema(`openapi.json#/components/schemas/${name}`);
  assert.ok(validate, `the document has no schema ${name}`);
  return (value: unknown) => {
    if (!validate(value)) {
      throw new Error(`not a ${name}: ${ajv.errorsText(validate.errors)}: ${JSON.stringify(value).slice(0, 400)}`);
    }
  };
}

async function waitForStatus(api: Client<paths>, id: string, status: DeploymentRecord["status"],
                             seconds: number, log: ContractSetup["log"]) {
  const until = Date.now() + seconds * 1000;
  let last = "";
  for (;;) {
    const { data } = await api.GET("/api/v1/deployments");
    assert.ok(data, "the list failed");
    const record = data.find((r) => r.id === id);
    assert.ok(record, `the list lost ${id}`);
    const now = `${record.status}/${record.stage}`;
    if (now !== last) log("contract: record", now, record.message);
    last = now;
    if (record.status === status) return record;
    if (record.status === "failed" || record.status === "canceled") {
      throw new Error(`the deployment ended ${record.status}: ${record.error ?? ""}`);
    }
    if (Date.now() > until) throw new Error(`timed out waiting for ${status}`);
    await sleep(250);
  }
}

export async function checkContract(s: ContractSetup): Promise<void> {
  const { log, pods } = s;
  const documentText = readFileSync(s.documentPath, "utf8");
  const document = parseYAML(documentText) as Record<string, unknown>;
  const api = createClient<paths>({
    baseUrl: s.proxy,
    headers: { "X-QV-User-ID": s.user },
    fetch: checkedFetch,
  });
  const anonymous = createClient<paths>({ baseUrl: s.proxy, fetch: checkedFetch });

  // The service's own documents; the one it serves is the repository's.
  const health = await anonymous.GET("/api/v1/health");
  assert.equal(health.data?.ok, true);
  const descriptor = await anonymous.GET("/api/v1/descriptor");
  assert.ok(descriptor.data?.runtimeImage.image);
  const served = await anonymous.GET("/api/v1/openapi.yaml", { parseAs: "text" });
  assert.equal(served.response.status, 200);
  assert.equal(served.data, documentText, "the service serves another OpenAPI document");
  const metrics = await anonymous.GET("/api/v1/metrics", { parseAs: "text" });
  assert.match(metrics.data ?? "", /^# HELP vela_dsx_deployments /m);
  const landing = await anonymous.GET("/", { parseAs: "text" });
  assert.match(landing.data ?? "", /<html/i);
  log("contract: health, descriptor, openapi.yaml, metrics and landing page as documented");

  const events = new EventReader(`${s.service}/api/v1/deployments/events`, s.user,
                                 schemaChecker(document, "DeploymentEvent"));

  // The pods and what they can take.
  const devices = await api.GET("/api/v1/devices");
  const listedPods = new Set(devices.data?.map((d) => d.serialNumber));
  for (const pod of Object.values(pods)) assert.ok(listedPods.has(pod), `devices do not list ${pod}`);
  assert.equal(devices.data?.find((d) => d.serialNumber === pods.offline)?.online, false);
  const requirement = async (serialNumber: string) =>
    (await api.GET("/api/v1/deployments/requirements", { params: { query: { serialNumber } } })).data;
  const fits = await requirement(pods.deploy);
  assert.ok(fits && fits.online && fits.requiresStop === false && !("blocked" in fits && fits.blocked));
  const blocked = await requirement(pods.blocked);
  assert.ok(blocked && "blocked" in blocked && blocked.blocked && blocked.protectedProcessIds?.length);
  const unknown = await requirement(pods.offline);
  assert.ok(unknown && unknown.online === false);
  log("contract: devices and requirements as documented");

  // Each refusal of a create; none queues anything.
  const create = (body: components["schemas"]["CreateRequest"]) =>
    api.POST("/api/v1/deployments", { body });
  const refusedBlocked = await create({ serialNumber: pods.blocked });
  assert.equal(refusedBlocked.response.status, 409);
  assert.ok(refusedBlocked.error && "blocked" in refusedBlocked.error);
  assert.deepEqual(refusedBlocked.error.protectedProcessIds, blocked.protectedProcessIds);
  const refusedOwn = await create({ serialNumber: pods.own });
  assert.equal(refusedOwn.response.status, 409);
  assert.ok(refusedOwn.error && "requiresStop" in refusedOwn.error && refusedOwn.error.requiresStop);
  const refusedSmall = await create({ serialNumber: pods.small });
  assert.equal(refusedSmall.response.status, 409);
  assert.ok(refusedSmall.error && "insufficientMemory" in refusedSmall.error);
  const refusedOffline = await create({ serialNumber: pods.offline });
  assert.equal(refusedOffline.response.status, 409);
  assert.ok(refusedOffline.error && "error" in refusedOffline.error);
  assert.match(refusedOffline.error.error, /当前离线/);
  const refusedUnknown = await create({ serialNumber: "THOR-NOT-BOUND" });
  assert.equal(refusedUnknown.response.status, 404);
  const refusedRange = await create({ serialNumber: pods.deploy, contextLength: 5 });
  assert.equal(refusedRange.response.status, 400);
  log("contract: create answers 409 blocked, requiresStop, insufficientMemory, offline; 404; 400");

  // A whole life: create, busy, list while deploying, read, rename, succeed.
  const created = await create({ serialNumber: pods.deploy });
  assert.equal(created.response.status, 202, JSON.stringify(created.error));
  assert.ok(created.data && "id" in created.data);
  const id = created.data.id;
  assert.equal(created.data.status, "queued");
  const busy = await create({ serialNumber: pods.deploy, stopExisting: true });
  assert.equal(busy.response.status, 409);
  assert.ok(busy.error && "deploymentId" in busy.error && busy.error.deploymentId === id);
  const listed = await api.GET("/api/v1/deployments");
  const underWay = listed.data?.find((r) => r.id === id);
  assert.ok(underWay && ["queued", "deploying"].includes(underWay.status), JSON.stringify(underWay));
  const read = await api.GET("/api/v1/deployments/{id}", { params: { path: { id } } });
  assert.equal(read.data?.id, id);
  const renamed = await api.PATCH("/api/v1/deployments/{id}", {
    params: { path: { id } }, body: { deviceName: "书房的 Thor" } });
  assert.equal(renamed.data?.deviceName, "书房的 Thor");
  const blankName = await api.PATCH("/api/v1/deployments/{id}", {
    params: { path: { id } }, body: { deviceName: "  " } });
  assert.equal(blankName.response.status, 400);
  const early = await api.GET("/api/v1/deployments/{id}/pi-agent-config", { params: { path: { id } } });
  if (early.response.status !== 200) assert.equal(early.response.status, 409);
  const succeeded = await waitForStatus(api, id, "succeeded", 180, log);
  assert.ok(succeeded.apiUrl && succeeded.apiKey);
  log("contract: deployed through the proxy:", succeeded.apiUrl);

  // The actions on a finished deployment.
  const piConfig = await api.GET("/api/v1/deployments/{id}/pi-agent-config", { params: { path: { id } } });
  assert.equal(piConfig.data?.path, "~/.pi/agent/models.json");
  const cancelEnded = await api.POST("/api/v1/deployments/{id}/cancel", { params: { path: { id } } });
  assert.equal(cancelEnded.data?.status, "succeeded");
  const running = await api.GET("/api/v1/deployments/{id}", { params: { path: { id } } });
  assert.equal(running.data?.serviceState ?? "running", "running");
  const startRunning = await api.POST("/api/v1/deployments/{id}/start", { params: { path: { id } } });
  assert.equal(startRunning.response.status, 200);
  const stopped = await api.POST("/api/v1/deployments/{id}/stop", { params: { path: { id } } });
  assert.equal(stopped.data?.status, "stopped");
  assert.equal(stopped.data?.serviceState, undefined, "serviceState on a record that is not succeeded");
  const stoppedAgain = await api.POST("/api/v1/deployments/{id}/stop", { params: { path: { id } } });
  assert.equal(stoppedAgain.data?.status, "stopped");
  const started = await api.POST("/api/v1/deployments/{id}/start", {
    params: { path: { id } }, body: { stopExisting: true } });
  assert.equal(started.response.status, 202, JSON.stringify(started.error));
  assert.equal(started.data?.status, "starting");
  await waitForStatus(api, id, "succeeded", 120, log);
  const deleted = await api.DELETE("/api/v1/deployments/{id}", { params: { path: { id } } });
  assert.equal(deleted.response.status, 204);
  const gone = await api.GET("/api/v1/deployments/{id}", { params: { path: { id } } });
  assert.equal(gone.response.status, 404);
  log("contract: cancel (ended), start (running), stop twice, start, delete as documented");

  // A deployment cancelled under way, and what a cancelled record refuses.
  const second = await create({ serialNumber: pods.deploy, stopExisting: true });
  assert.equal(second.response.status, 202, JSON.stringify(second.error));
  assert.ok(second.data && "id" in second.data);
  const other = second.data.id;
  const canceled = await api.POST("/api/v1/deployments/{id}/cancel", { params: { path: { id: other } } });
  assert.equal(canceled.data?.status, "canceled");
  const stopCanceled = await api.POST("/api/v1/deployments/{id}/stop", { params: { path: { id: other } } });
  assert.equal(stopCanceled.response.status, 409);
  const startCanceled = await api.POST("/api/v1/deployments/{id}/start", { params: { path: { id: other } } });
  assert.equal(startCanceled.response.status, 409);
  const piCanceled = await api.GET("/api/v1/deployments/{id}/pi-agent-config", {
    params: { path: { id: other } } });
  assert.equal(piCanceled.response.status, 409);
  assert.equal((await api.DELETE("/api/v1/deployments/{id}", { params: { path: { id: other } } }))
                 .response.status, 204);
  log("contract: cancel under way; stop, start and pi-agent-config of a cancelled record answer 409");

  // One of each other 4xx.
  const noIdentity = await anonymous.GET("/api/v1/deployments");
  assert.equal(noIdentity.response.status, 401);
  assert.equal(noIdentity.error?.error, "user identity is required");
  const missing = await api.POST("/api/v1/deployments/{id}/stop", {
    params: { path: { id: "0123456789abcdef01234567" } } });
  assert.equal(missing.response.status, 404);
  const badSince = await api.GET("/api/v1/deployments/events", { params: { query: { since: "abc" } } });
  assert.equal(badSince.response.status, 400);
  const hugeHeader = await fetch(`${s.service}/api/v1/health`, { headers: { "X-Padding": "x".repeat(20000) } });
  assert.equal(hugeHeader.status, 431);
  assert.equal(((await hugeHeader.json()) as { error?: string }).error?.startsWith("request header too large"), true);
  log("contract: 400, 401, 404 and 431 as documented");

  // The stream showed the life: a snapshot, the record's statuses, its deletion.
  await events.waitFor("the deletions", 20, (e) => e.event === "deleted" && e.data.id === other);
  await events.close();
  const seen = events.events;
  assert.deepEqual(seen[0], { event: "snapshot", data: { phase: "begin" } });
  const end = seen.find((e) => e.event === "snapshot" && e.data.phase === "end");
  assert.ok(end?.id, "the snapshot's end carries no id");
  const statuses = new Set(seen.flatMap((e) => (e.event === "record" && e.data.id === id ? [e.data.status] : [])));
  for (const status of ["queued", "deploying", "succeeded", "stopped", "starting"] as const) {
    assert.ok(statuses.has(status), `the stream never showed ${status}: ${[...statuses]}`);
  }
  assert.ok(seen.some((e) => e.event === "deleted" && e.data.id === id));
  log(`contract: ${seen.length} events, each a DeploymentEvent of the document`);
}
