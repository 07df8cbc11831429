// A seeded random history: three clients act at random on four pods and on the records they
// learn of (many leave before their answer), a fourth acts on a record the moment the event stream
// shows it entering a stage, the host bridge misbehaves at random, the service is
// killed or stopped and started again on the same data, and an event-stream client drops and
// reconnects. Once the work has settled, the records over HTTP, the records file, the event
// stream and the pods must agree. Every failure names the invariant, the record or pod and the
// seed; the whole history goes to chaos-<seed>.log.
//
//   DSX_CHAOS_SEED=S      replays seed S        DSX_CHAOS_SEEDS=N  N fresh random seeds
//   DSX_CHAOS_SECONDS=T   history length (60)   DSX_CHAOS_LOG_DIR  where the log goes (.)
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <set>

#include "chaos/chaos_history.hpp"
#include "core/strings.hpp"
#include "dsx/catalog/model_service.hpp"
#include "dsx/records/records_file.hpp"
#include "e2e/e2e_support.hpp"

namespace dsx::chaos {
namespace {

using namespace std::chrono_literals;

constexpr unsigned kFixedSeeds[] = {20260101, 4271, 90210};
constexpr int kClients = 3;
constexpr int kPods = 4;
constexpr double kLeaveEarly = 0.4;  // the share of calls whose client leaves early
constexpr auto kSettleLimit = 120s;
constexpr auto kAgreeLimit = 15s;  // for the records file, the stream and the pods to catch up
// The longest a record under way may go without a change on the stream: what the service (its
// own timings) can tell at all, its figure refresh and the journal's coalescing, with a second
// for a loaded machine; the simulated world runs far faster than 5 s of it in that time.
const auto kStillLimit = 2 * (Timings{}.figureRefresh + Timings{}.eventCoalesce) + 1s;

// Statuses of work under way: none may remain once the history has settled.
const std::set<std::string> kPassing = {"queued", "deploying", "starting"};

// The service's own internal texts, which must never reach a record: a user reads messages,
// errors and logs. (A host call's transport failure is part of a step's error by design: "准备模型
// 失败: " and the cause, as the host client returns it.)
constexpr std::string_view kInternalTexts[] = {
    "context canceled",
    "context deadline exceeded",
    // An address or the HTTP library's words: what a user reads is plain words.
    "http://",
    "Connection reset",
    "Empty reply",
    "Couldn't connect",
};

// The plain words of a host call that failed for a moment. The history's faults are all short
// (a host away for seconds, well within the outage bound), so a run that ends on one of these
// threw away its work for weather it should have ridden out.
constexpr std::string_view kWeatherWords[] = {
    "与主程序的连接中断", "主程序暂时不可用",   "主程序长时间没有响应", "主程序响应超时",
    "主程序繁忙",         "主程序的回答不完整", "算力舱暂时离线",
};

std::string podSerial(int i) {
  return "THOR-CHAOS-" + std::to_string(i + 1);
}

// Four online Thor pods shaped like the built-in pod A, each holding the model files already.
sim::Scenario chaosWorld() {
  sim::Scenario world = sim::defaultScenario();
  const sim::ScenarioPod shape = world.Users[0].Pods[0];
  world.Users[0].Pods.clear();
  for (int i = 0; i < kPods; ++i) {
    sim::ScenarioPod pod = shape;
    pod.SerialNumber = podSerial(i);
    pod.Name = "Thor chaos " + std::to_string(i + 1);
    pod.IP = testing::processLoopback(11 + i);
    testing::installModel(pod);
    world.Users[0].Pods.push_back(std::move(pod));
  }
  return world;
}

int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// The seeds to run: DSX_CHAOS_SEED alone, DSX_CHAOS_SEEDS fresh random ones, else the fixed set.
std::vector<unsigned> chaosSeeds() {
  if (const char* s = std::getenv("DSX_CHAOS_SEED"); s && *s) {
    return {static_cast<unsigned>(std::strtoul(s, nullptr, 10))};
  }
  if (int n = envInt("DSX_CHAOS_SEEDS", 0); n > 0) {
    std::random_device entropy;
    std::set<unsigned> seeds;
    while (int(seeds.size()) < n)
      seeds.insert(entropy());
    std::cerr << "chaos seeds:";
    for (unsigned s : seeds)
      std::cerr << " " << s;
    std::cerr << "\n";
    return {seeds.begin(), seeds.end()};
  }
  return {std::begin(kFixedSeeds), std::end(kFixedSeeds)};
}

// The start of text, cut at a character boundary.
std::string excerpt(std::string_view text, size_t max = 200) {
  text = trim(text);
  if (text.size() <= max) return std::string(text);
  while (max > 0 && (static_cast<unsigned char>(text[max]) & 0xC0) == 0x80)
    --max;
  return std::string(text.substr(0, max)) + "…";
}

json::Value parseOr(std::string_view text) {
  return json::parse(text).value_or(json::Value());
}

// ---- what a client can do ---------------------------------------------------------------------

enum class Target { Pod, Record, None };

struct Action {
  std::string name;
  int weight;
  Target target;
  std::string method;
  std::string suffix;               // after /api/v1/deployments/{id}
  std::vector<std::string> bodies;  // one is picked at random
};

// Creates as the screens send them: "{pod}" becomes the pod's serial number.
constexpr const char* kCreate = R"({"serialNumber":"{pod}"})";
constexpr const char* kCreateStopping = R"({"serialNumber":"{pod}","stopExisting":true})";

const std::vector<Action> kActions = {
    {"create", 14, Target::Pod, "POST", "", {kCreate, kCreateStopping}},
    {"cancel", 2, Target::Record, "POST", "/cancel", {""}},
    {"stop", 8, Target::Record, "POST", "/stop", {""}},
    {"start", 8, Target::Record, "POST", "/start", {"", R"({"stopExisting":true})"}},
    {"delete", 2, Target::Record, "DELETE", "", {""}},
    {"rename", 3, Target::Record, "PATCH", "", {R"({"deviceName":"chaos pod"})"}},
    {"list", 10, Target::None, "GET", "", {""}},
    {"get", 10, Target::Record, "GET", "", {""}},
};

// Which field of a record answer holds a transport text, and an excerpt; "" when none does.
std::string transportText(const json::Value& record) {
  std::vector<std::pair<std::string, std::string>> texts = {
      {"message", record.value("message", "")}, {"error", record.value("error", "")}};
  for (const auto& entry : record.value("logs", json::Value::array()))
    texts.emplace_back("log", entry.value("message", ""));
  for (const auto& [field, text] : texts) {
    for (auto t : kInternalTexts) {
      if (text.find(t) != std::string::npos) {
        return field + " holds \"" + std::string(t) + "\": " + excerpt(text, 300);
      }
    }
  }
  return "";
}

// The records whose status differs between what `name` shows and the list.
std::string differences(const std::string& name, const std::map<std::string, std::string>& seen,
                        const std::map<std::string, std::string>& listed) {
  std::set<std::string> ids;
  for (const auto& m : {seen, listed}) {
    for (const auto& [id, status] : m)
      ids.insert(id);
  }
  std::string out;
  for (const auto& id : ids) {
    auto a = seen.find(id);
    auto b = listed.find(id);
    const std::string was = a == seen.end() ? "absent" : a->second;
    const std::string is = b == listed.end() ? "absent" : b->second;
    if (was != is) out += " " + id + ": " + name + " " + was + ", list " + is + ";";
  }
  return out;
}

// The records of a list answer (an array), or of a records file, by id.
std::map<std::string, json::Value> byID(const json::Value& records) {
  std::map<std::string, json::Value> out;
  if (!records.is_array()) return out;
  for (const auto& r : records)
    out[r.value("id", "")] = r;
  return out;
}

// ---- the history ------------------------------------------------------------------------------

class History {
 public:
  History(unsigned seed, sim::Simulator& sim, ServiceSlot& service, HistoryLog& log,
          Violations& violations)
      : seed_(seed),
        sim_(sim),
        service_(service),
        log_(log),
        violations_(violations),
        stream_(log, kStillLimit) {}
  ~History() {
    healthStopper_.stop();
    if (health_.joinable()) health_.join();
  }

  // The random part: clients, faults, kills and the stream for `length`; the service runs after.
  void run(std::chrono::seconds length) {
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i)
      threads.emplace_back([this, i] { client(i); });
    threads.emplace_back([this] { faults(); });
    threads.emplace_back([this, length] { chaos(std::min(1.0, length.count() / 60.0)); });
    threads.emplace_back([this] { follow(); });
    threads.emplace_back([this] { onStages(); });
    health_ = std::thread([this] { health(); });
    stopper_.sleep(length);
    stopper_.stop();
    // Faults cleared first, so that no client or kill waits on a hanging host call.
    sim_.faults().clear();
    for (auto& t : threads)
      t.join();
    sim_.faults().clear();
    log_.add("history", "over; faults cleared");
    if (!service_.up() && !service_.start()) {
      violations_.add("service-starts", "the service did not answer after its last start");
    }
  }

  // Waits until no record is under way and no pod still deploys our service.
  void settle() {
    std::string busy;
    for (auto until = Clock::now() + kSettleLimit;; std::this_thread::sleep_for(500ms)) {
      busy = workUnderWay();
      if (busy.empty()) {
        log_.add("history", "settled");
        return;
      }
      if (Clock::now() >= until) break;
    }
    violations_.add("settles",
                    "still busy after " + std::to_string(kSettleLimit.count()) + " s: " + busy);
  }

  // Reads the end state until it keeps every invariant or kAgreeLimit passes; adds what it
  // found broken the last time.
  void checkEnd(const std::string& recordsFile) {
    stream_.connect(service_.port());  // the stream client comes back once more
    std::vector<Violation> found;
    for (auto until = Clock::now() + kAgreeLimit;; std::this_thread::sleep_for(1s)) {
      found = endViolations(recordsFile);
      if (found.empty() || Clock::now() >= until) break;
    }
    for (const auto& v : found)
      violations_.add(v.invariant, v.detail);
    stream_.disconnect();
    // Every change the stream told kept the figures' rules.
    for (const auto& v : stream_.figureViolations())
      violations_.add("figures", v);
    healthStopper_.stop();
    if (health_.joinable()) health_.join();
  }

  // How much the history did, so that a passing seed shows it was not idle.
  std::string summary() {
    std::lock_guard lock(mu_);
    return std::to_string(calls_) + " calls (" + std::to_string(leftEarly_) + " left early, " +
           std::to_string(unanswered_) + " unanswered), " + std::to_string(created_.size()) +
           " records created, " + std::to_string(deleted_.size()) + " deleted, " +
           std::to_string(restarts_) + " restarts, " + std::to_string(faultRules_) +
           " fault rules, " + std::to_string(stream_.connections()) + " stream connections";
  }

  std::string endState() {
    std::string out = "list: ";
    auto list = readList();
    out += list ? list->dump(1) : "(no answer)";
    out += "\nworld: " + sim_.world().state()["users"].dump(1) + "\n";
    return out;
  }

 private:
  std::mt19937 randomFor(unsigned stream) const {
    std::seed_seq seq{seed_, stream};
    return std::mt19937(seq);
  }
  static int uniform(std::mt19937& random, int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(random);
  }

  // ---- clients ----

  void client(int index) {
    auto random = randomFor(unsigned(index));
    std::vector<int> weights;
    for (const auto& a : kActions)
      weights.push_back(a.weight);
    std::discrete_distribution<size_t> pick(weights.begin(), weights.end());
    const std::string who = "client " + std::to_string(index);
    while (stopper_.sleep(milliseconds(uniform(random, 100, 800)))) {
      // The same draws every round, whatever is known, so a seed replays its choices.
      const Action& action = kActions[pick(random)];
      const std::string pod = podSerial(uniform(random, 0, kPods - 1));
      const unsigned idDraw = random();
      const bool early = std::uniform_real_distribution<>(0, 1)(random) < kLeaveEarly;
      const milliseconds timeout = early ? milliseconds(uniform(random, 50, 1500)) : 30000ms;
      std::string body = action.bodies[random() % action.bodies.size()];

      std::string path = "/api/v1/deployments";
      std::string target;
      if (action.target == Target::Record) {
        std::string id = knownID(idDraw);
        if (id.empty()) continue;
        path += "/" + id + action.suffix;
        target = id;
      } else if (action.target == Target::Pod) {
        body.replace(body.find("{pod}"), 5, pod);
        target = pod;
      }
      const double began = log_.seconds();
      auto r = call(service_.port(), action.method, path, body, timeout);
      note(who, action, target, body, early ? timeout : 0ms, began, r);
    }
  }

  // A record id the clients have seen; every other draw one last seen alive (not failed or
  // canceled), as users act mostly on those.
  std::string knownID(unsigned draw) {
    std::lock_guard lock(mu_);
    std::vector<std::string> alive;
    for (const auto& [id, status] : known_) {
      if (status != "failed" && status != "canceled") alive.push_back(id);
    }
    if (draw % 2 == 0 && !alive.empty()) return alive[(draw / 2) % alive.size()];
    if (known_.empty()) return "";
    return std::next(known_.begin(), (draw / 2) % known_.size())->first;
  }

  // Logs what a client was told and keeps what the checks need.
  void note(const std::string& who, const Action& action, const std::string& target,
            const std::string& body, milliseconds early, double began, const CallResult& r) {
    std::string line = action.name + " " + target;
    if (!body.empty() && action.target != Target::Pod) line += " " + body;
    if (early.count() > 0) line += " (leaves after " + std::to_string(early.count()) + " ms)";
    line += " → ";
    {
      std::lock_guard lock(mu_);
      ++calls_;
      leftEarly_ += !r.answered && r.timedOut && early.count() > 0;
      unanswered_ += !r.answered;
    }
    if (!r.answered) {
      line += r.timedOut && early.count() > 0
                  ? "left early"
                  : "no answer after " + std::to_string(r.took.count()) + " ms: " + r.failure;
      log_.add(who, line);
      if (action.name == "delete") {
        std::lock_guard lock(mu_);
        uncertainDeletes_.insert(target);
      }
      return;
    }
    const double answered = log_.seconds();
    json::Value doc = parseOr(r.body);
    line += std::to_string(r.status);
    std::vector<json::Value> records;
    if (doc.is_array()) {
      records.assign(doc.begin(), doc.end());
      line += " (" + std::to_string(records.size()) + " records)";
    } else if (doc.is_object() && doc.contains("id")) {
      records.push_back(doc);
      line += " " + doc.value("id", "") + " " + doc.value("status", "");
    } else if (doc.is_object() && doc.contains("records")) {
      records.assign(doc["records"].begin(), doc["records"].end());
    } else if (!r.body.empty()) {
      line += " " + excerpt(r.body);
    }
    line += " in " + std::to_string(r.took.count()) + " ms";
    log_.add(who, line);
    if (r.status == 500) {
      violations_.add("no-500", who + ": " + action.method + " " + action.name + " " + target +
                                    " answered 500: " + excerpt(r.body));
    }

    std::lock_guard lock(mu_);
    if (r.status < 200 || r.status >= 300) records.clear();
    for (const auto& rec : records) {
      const std::string id = rec.value("id", "");
      if (auto d = deleted_.find(id); d != deleted_.end() && d->second < began) {
        violations_.add("deleted-stays-deleted", who + ": " + action.name + " began at " +
                                                     std::to_string(began) + " s answered record " +
                                                     id + " (" + rec.value("status", "") +
                                                     "), whose delete was answered 204 at " +
                                                     std::to_string(d->second) + " s");
      }
      if (!deleted_.contains(id)) known_[id] = rec.value("status", "");
      // Each record once: a text stays in a record that is read again and again.
      if (auto text = transportText(rec); !text.empty() && transportReported_.insert(id).second) {
        violations_.add("no-transport-text",
                        who + ": " + action.name + " answered record " + id + " whose " + text);
      }
    }
    if (action.name == "create" && r.status == 202) {
      for (const auto& rec : records)
        created_[rec.value("id", "")] = target;
    }
    if (action.name == "delete") {
      if (r.status == 204) {
        deleted_[target] = answered;
        known_.erase(target);
      } else if (r.status >= 500) {
        uncertainDeletes_.insert(target);  // it may have got part of the way
      }
    }
  }

  // Acts on a record the moment the stream shows it entering a stage: the paths a run can take
  // depend on the step an action meets, which acting at random moments rarely hits.
  void onStages() {
    auto random = randomFor(400);
    static const std::vector<std::string> kOnStage = {"cancel", "delete", "stop", "start"};
    const std::string who = "on-stage";
    while (stopper_.sleep(20ms)) {
      for (const auto& change : stream_.takeStageChanges()) {
        if (!kPassing.contains(change.status) || random() % 4 != 0) continue;
        const std::string name = kOnStage[random() % kOnStage.size()];
        const Action& action = *std::ranges::find(kActions, name, &Action::name);
        const std::string path = "/api/v1/deployments/" + change.id + action.suffix;
        const std::string body = action.bodies[random() % action.bodies.size()];
        log_.add(who, "sees " + change.id + " enter " + change.status + "/" + change.stage);
        const double began = log_.seconds();
        auto r = call(service_.port(), action.method, path, body, 30000ms);
        note(who, action, change.id, body, 0ms, began, r);
      }
    }
  }

  // ---- faults, kills, the stream, health ----

  // A random host misbehaviour on a random kind of host call.
  sim::FaultRule randomRule(std::mt19937& random) {
    static const std::vector<std::string> paths = {
        "/model-host/v1/devices/*/services/*",  // deploy, progress, health, delete
        "/model-host/v1/devices/*/services/*/resources",
        "/model-host/v1/devices/*/process/*",  // status, stop
        "/model-host/v1/devices/*/resources",
        "/model-host/v1/devices/*/artifacts/*",  // model store status, upload
        "/model-host/v1/devices/*/images/load",
        "/model-host/v1/devices/*/images/load/*",
        "/model-host/v1/devices/{pod}/*/*",  // every call on one pod
        "/model-host/v1/devices/*/*/*",      // every call on any pod
        "/model-host/v1/devices",
        "/model-host/v1/artifacts/prepare",
        "/model-host/v1/artifacts/prepare/*",
    };
    sim::FaultRule rule;
    rule.Path = paths[random() % paths.size()];
    if (auto at = rule.Path.find("{pod}"); at != std::string::npos) {
      rule.Path.replace(at, 5, podSerial(uniform(random, 0, kPods - 1)));
    }
    const unsigned method = random() % 4;
    rule.Method = method == 0 ? "GET" : method == 1 ? "POST" : "";
    // Delays are the commonest: they keep actions waiting on the host, where callers leave.
    switch (random() % 6) {
      case 0:
      case 1:
      case 2:
        rule.DelayMs = uniform(random, 100, 3000);
        rule.Times = random() % 2 ? 0 : uniform(random, 1, 5);
        break;
      case 3:
        rule.Status = std::array{500, 502, 503}[random() % 3];
        rule.Body = R"({"detail":"chaos says no"})";
        rule.Times = uniform(random, 1, 5);
        break;
      case 4:
        rule.Drop = true;
        rule.Times = uniform(random, 1, 3);
        break;
      default:
        rule.Hang = true;  // until the faults are next cleared
        rule.Times = uniform(random, 1, 2);
        break;
    }
    return rule;
  }

  void faults() {
    auto random = randomFor(100);
    while (stopper_.sleep(milliseconds(uniform(random, 500, 3000)))) {
      if (random() % 4 == 0) {
        sim_.faults().clear();
        log_.add("faults", "cleared");
        continue;
      }
      sim::FaultRule rule = randomRule(random);
      auto added = sim_.faults().add(rule);
      ++faultRules_;
      log_.add("faults", (added ? "added " : "refused (" + added.error().text() + ") ") +
                             json::encode(json::toJSON(rule)));
    }
  }

  // Ends the service every 10–20 s (scaled down for a short history) and starts it again.
  void chaos(double scale) {
    auto random = randomFor(200);
    while (stopper_.sleep(milliseconds(int(uniform(random, 10000, 20000) * scale)))) {
      const int sig = random() % 2 ? SIGKILL : SIGTERM;
      auto status = service_.end(sig);
      if (sig == SIGTERM && status != 0) {
        violations_.add("sigterm-exits-0", "after SIGTERM the service " +
                                               (status ? "exited with " + std::to_string(*status)
                                                       : std::string("did not exit normally "
                                                                     "within 20 s")));
      }
      std::this_thread::sleep_for(milliseconds(uniform(random, 0, 1000)));
      ++restarts_;
      if (!service_.start()) {
        violations_.add("service-starts", "a new process did not answer its health in 30 s");
      }
    }
  }

  // Connects, stays a random while, drops, and comes back with Last-Event-ID.
  void follow() {
    auto random = randomFor(300);
    do {
      stream_.connect(service_.port());
      const bool going = stopper_.sleep(milliseconds(uniform(random, 500, 6000)));
      stream_.disconnect();
      if (!going) break;
    } while (stopper_.sleep(milliseconds(uniform(random, 0, 500))));
  }

  // Every ~200 ms while the process is up: the health answers within 1 s.
  void health() {
    while (healthStopper_.sleep(200ms)) {
      const uint64_t generation = service_.generation();
      if (!service_.up()) continue;
      auto r = call(service_.port(), "GET", "/api/v1/health", "", 1000ms);
      // A process ended under the call does not count.
      if (!service_.up() || service_.generation() != generation) continue;
      if (r.answered && r.status == 200 && r.took <= 1000ms) continue;
      const std::string what =
          r.answered ? std::to_string(r.status) + " after " + std::to_string(r.took.count()) + " ms"
                     : "no answer after " + std::to_string(r.took.count()) + " ms: " + r.failure;
      log_.add("health", what);
      violations_.add("health-within-1s", "at " + std::to_string(log_.seconds()) + " s: " + what);
    }
  }

  // ---- the end state ----

  // What is still under way, "" when nothing is.
  std::string workUnderWay() {
    auto list = readList();
    if (!list) return "the list did not answer";
    std::string busy;
    for (const auto& [id, r] : byID(*list)) {
      if (kPassing.contains(r.value("status", ""))) {
        busy += "record " + id + " of pod " + r.value("serialNumber", "") + " is " +
                r.value("status", "") + " (" + r.value("stage", "") + "); ";
      }
    }
    for (const auto& [serial, state] : modelServiceStates()) {
      if (state == "deploying") busy += "pod " + serial + " still deploys the model service; ";
    }
    return busy;
  }

  std::optional<json::Value> readList() {
    auto r = call(service_.port(), "GET", "/api/v1/deployments", "", 10000ms);
    if (!r.answered || r.status != 200) return std::nullopt;
    auto doc = json::parse(r.body);
    if (!doc || !doc->is_array()) return std::nullopt;
    return *doc;
  }

  // Each pod's model service state in the simulated world ("" when it has none).
  std::map<std::string, std::string> modelServiceStates() {
    std::map<std::string, std::string> out;
    const json::Value world = sim_.world().state();
    for (const auto& user : world["users"]) {
      for (const auto& pod : user["pods"]) {
        const auto& services = pod["services"];
        auto it = services.find(std::string(kModelServiceID));
        out[pod.value("serialNumber", "")] =
            it != services.end() ? it->value("state", "?") : std::string();
      }
    }
    return out;
  }

  std::vector<Violation> endViolations(const std::string& recordsFile) {
    std::vector<Violation> found;
    auto add = [&](std::string invariant, std::string detail) {
      found.push_back({std::move(invariant), std::move(detail)});
    };
    auto list = readList();
    if (!list) {
      add("end-state", "the list did not answer");
      return found;
    }
    const auto listed = byID(*list);
    std::map<std::string, std::string> statuses;
    for (const auto& [id, r] : listed)
      statuses[id] = r.value("status", "");

    auto describe = [&](const std::string& id) {
      auto it = listed.find(id);
      return it == listed.end() ? id + " (not listed)"
                                : id + " (" + it->second.value("status", "") + ", " +
                                      it->second.value("message", "") + ")";
    };

    for (const auto& [id, status] : statuses) {
      if (kPassing.contains(status)) add("no-passing-status", "record " + id + " is " + status);
    }

    // The pods: our model service runs exactly where one record says "succeeded".
    std::map<std::string, std::vector<std::string>> succeeded;
    for (const auto& [id, r] : listed) {
      if (r.value("status", "") == "succeeded")
        succeeded[r.value("serialNumber", "")].push_back(id);
    }
    for (const auto& [serial, state] : modelServiceStates()) {
      const auto& ids = succeeded[serial];
      std::string names;
      for (const auto& id : ids)
        names += " " + id;
      if (ids.size() > 1) {
        add("one-succeeded-per-pod",
            "pod " + serial + " has " + std::to_string(ids.size()) + " succeeded records:" + names);
      }
      const bool runs = state == "running";
      if (runs && ids.empty()) {
        std::string others;
        for (const auto& [id, r] : listed) {
          if (r.value("serialNumber", "") == serial) others += " " + describe(id);
        }
        add("pod-runs-iff-succeeded", "pod " + serial +
                                          " runs the model service but no record of it says "
                                          "succeeded; its records:" +
                                          (others.empty() ? " none" : others));
      } else if (!runs && !ids.empty()) {
        add("pod-runs-iff-succeeded", "record" + names + " of pod " + serial +
                                          " says succeeded but the pod's model service " +
                                          (state.empty() ? "is absent" : "is " + state));
      }
    }

    // Every record the service created stays until a delete of it was answered 204.
    auto file = decodeRecordsFile(testing::readFile(recordsFile));
    std::map<std::string, std::string> inFile;
    if (!file) {
      add("records-file-parses", file.error().text());
    } else {
      for (const auto& r : *file) {
        if (!inFile.emplace(r.ID, r.Status).second) add("records-file", r.ID + " is there twice");
      }
    }
    {
      std::lock_guard lock(mu_);
      for (const auto& [id, pod] : created_) {
        if (deleted_.contains(id) || uncertainDeletes_.contains(id)) continue;
        if (!listed.contains(id)) {
          add("created-records-stay", "record " + id + " of pod " + pod +
                                          " was answered 202 and never deleted, but is not listed");
        }
      }
      for (const auto& [id, at] : deleted_) {
        if (listed.contains(id)) {
          add("deleted-stays-deleted", "record " + describe(id) +
                                           " is listed though its delete "
                                           "was answered 204 at " +
                                           std::to_string(at) + " s");
        }
        if (inFile.contains(id)) {
          add("deleted-stays-deleted", "record " + id +
                                           " is in the records file though its "
                                           "delete was answered 204");
        }
      }
    }
    if (file && inFile != statuses) {
      add("records-file-matches-list", differences("file", inFile, statuses));
    }

    // The stream client that came back sees what the list shows.
    if (auto seen = stream_.view(); seen != statuses) {
      add("stream-matches-list", "after " + std::to_string(stream_.connections()) +
                                     " connections: " + differences("stream", seen, statuses));
    }

    // A run ended by weather only: a history's host is never away past the outage bound.
    for (const auto& [id, r] : listed) {
      const std::string error = r.value("error", "");
      for (auto words : kWeatherWords) {
        if (error.find(words) != std::string::npos) {
          add("weather-is-ridden-out", "record " + describe(id) + " ended on: " + error);
          break;
        }
      }
    }

    // No transport text reaches a record's message, error or logs, over HTTP or in the file.
    for (const auto& [id, r] : listed) {
      if (auto text = transportText(r); !text.empty()) {
        add("no-transport-text", "listed record " + id + ": " + text);
      }
    }
    if (file) {
      for (const DeploymentRecord& r : *file) {
        if (auto text = transportText(json::toJSON(r)); !text.empty()) {
          add("no-transport-text", "stored record " + r.ID + ": " + text);
        }
      }
    }
    return found;
  }

  const unsigned seed_;
  sim::Simulator& sim_;
  ServiceSlot& service_;
  HistoryLog& log_;
  Violations& violations_;
  StreamView stream_;
  Stopper stopper_;        // ends the random part
  Stopper healthStopper_;  // ends the health polls, after the end checks
  std::thread health_;

  std::mutex mu_;                               // guards the bookkeeping below
  std::map<std::string, std::string> known_;    // id → status last seen, not deleted
  std::map<std::string, std::string> created_;  // id answered 202 by a create → its pod
  std::map<std::string, double> deleted_;       // id → when its delete was answered 204
  std::set<std::string> uncertainDeletes_;      // deletes whose outcome was not told
  std::set<std::string> transportReported_;     // records found holding a transport text
  int calls_ = 0, leftEarly_ = 0, unanswered_ = 0;
  std::atomic<int> restarts_{0}, faultRules_{0};
};

// Writes everything a reader needs to replay and understand a failed seed; its path.
std::string writeLog(unsigned seed, int seconds, const std::vector<Violation>& violations,
                     const HistoryLog& log, History& history, sim::Simulator& sim,
                     const ServiceSlot& service) {
  const char* dir = std::getenv("DSX_CHAOS_LOG_DIR");
  const std::string path = std::filesystem::absolute(std::string(dir && *dir ? dir : ".") +
                                                     "/chaos-" + std::to_string(seed) + ".log");
  std::ofstream out(path);
  out << "seed " << seed << ", history " << seconds << " s\nreplay: DSX_CHAOS_SEED=" << seed
      << " DSX_CHAOS_SECONDS=" << seconds << " dsx_tests --gtest_filter='Chaos*'\n\n";
  out << "== violations\n";
  for (const auto& v : violations)
    out << "[" << v.invariant << "] " << v.detail << "\n";
  out << "\n== history (clients, faults, kills, stream, health)\n";
  for (const auto& line : log.lines())
    out << line << "\n";
  out << "\n== fault rules added and cleared\n";
  for (const auto& line : log.lines()) {
    if (line.find(" faults: ") != std::string::npos) out << line << "\n";
  }
  out << "\n== end state\n" << history.endState();
  out << "\n== host calls the simulator received\n";
  for (const auto& r : sim.requests().entries())
    out << r.Method << " " << r.Path << "\n";
  out << "\n== service standard error\n" << service.stderrOfAll();
  return path;
}

class RandomHistory : public ::testing::TestWithParam<unsigned> {};

TEST_P(RandomHistory, RecordsAndPodsAgree) {
  const unsigned seed = GetParam();
  const int seconds = envInt("DSX_CHAOS_SECONDS", 60);
  RecordProperty("seed", std::to_string(seed));
  SCOPED_TRACE("seed " + std::to_string(seed));

  testing::TempDir data, drive;
  auto sim = sim::Simulator::start(chaosWorld(), {.drive = drive.path(), .speed = 50});
  ASSERT_TRUE(sim) << sim.error().text();
  HistoryLog log;
  Violations violations;
  ServiceSlot service(data.path(), (*sim)->url(), drive.path(), log);
  ASSERT_TRUE(service.start()) << service.stderrOfAll();

  History history(seed, **sim, service, log, violations);
  history.run(std::chrono::seconds(seconds));
  history.settle();
  history.checkEnd(data.path() + "/deployments.json");

  std::cout << "seed " << seed << ": " << history.summary() << std::endl;
  const auto found = violations.all();
  if (found.empty()) return;
  const std::string path = writeLog(seed, seconds, found, log, history, **sim, service);
  std::map<std::string, std::vector<std::string>> byInvariant;
  for (const auto& v : found)
    byInvariant[v.invariant].push_back(v.detail);
  for (const auto& [invariant, details] : byInvariant) {
    std::string shown;
    for (size_t i = 0; i < details.size() && i < 5; ++i)
      shown += "\n  " + details[i];
    ADD_FAILURE() << "seed " << seed << ": [" << invariant << "] broken " << details.size()
                  << " time(s):" << shown << "\n  whole history: " << path;
  }
}

INSTANTIATE_TEST_SUITE_P(Chaos, RandomHistory, ::testing::ValuesIn(chaosSeeds()),
                         [](const ::testing::TestParamInfo<unsigned>& info) {
                           return std::to_string(info.param);
                         });

}  // namespace
}  // namespace dsx::chaos
