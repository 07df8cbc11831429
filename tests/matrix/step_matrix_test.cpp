// Records and pods agree on every path, walked step by step: for every start of a pod, every
// operation and every interruption, the interruption comes at each step the run passes, at the
// moment the record event stream shows the record entering it. Once the work has settled: no
// record is left under way, the pod runs our model exactly when one "succeeded" record says so,
// no record is lost or comes back after its delete, the records file says what the list says,
// and no answer was a 500 or showed an internal text.
//
// The service runs in this process with short timings, or as a process of its own where the
// interruption ends it (SIGTERM, SIGKILL, once or twice): then the run goes on when the service is
// back, to its end, its bar never going back from what the records file last said. `make matrix`
// runs every case (Full/...); the suite runs a slice (Slice/...) that touches every step and every
// interruption.
#include <gtest/gtest.h>
#include <signal.h>

#include <set>
#include <thread>

#include "chaos/chaos_history.hpp"
#include "dsx/catalog/model_service.hpp"
#include "dsx/records/records_file.hpp"
#include "e2e/e2e_support.hpp"
#include "e2e/event_stream_client.hpp"
#include "matrix/step_matrix.hpp"
#include "support/figure_checker.hpp"

namespace dsx::matrix {
namespace {

using namespace std::chrono_literals;
using chaos::CallResult;
using testing::FigureChecker;

constexpr const char* kPod = "THOR-MATRIX";
constexpr auto kCall = 30000ms;
constexpr auto kStepLimit = 90s;     // for the run to reach the case's step
constexpr auto kSettleLimit = 120s;  // for the work to end once interrupted
constexpr auto kAgreeLimit = 20s;    // for the pod to be brought to what the records say
constexpr auto kHangHeld = 1500ms;   // how long a hanging host call is held before it drops
constexpr int kSimSpeed = 100;

const std::set<std::string> kPassing = {"queued", "deploying", "starting"};
constexpr std::string_view kInternalTexts[] = {"context canceled", "context deadline exceeded"};
constexpr std::string_view kRawTexts[] = {"http://",     "returned",         "the matrix says no",
                                          "Empty reply", "Connection reset", "Couldn't connect"};

json::Value parsedOr(const std::string& body) {
  return json::parse(body).value_or(json::Value());
}

// The service of the moment: in this process (short timings), or a process of its own.
class Service {
 public:
  virtual ~Service() = default;
  virtual uint16_t port() const = 0;
  virtual std::string log() const { return ""; }
};

class InProcess final : public Service {
 public:
  InProcess(const std::string& backend, const std::string& data) {
    const Timings timings = testing::quickTimings();
    auto server = NewServer(backend, data, timings);
    if (!server) throw std::runtime_error(server.error().text());
    server_ = std::move(*server);
    http_ = std::make_unique<testing::TestServer>(
        server_->Handler(), [this](const http::Request& req) { return server_->isQuick(req); },
        transportLimits(timings));
  }
  ~InProcess() override {
    http_.reset();
    server_->Close();
  }
  uint16_t port() const override { return http_->port(); }

 private:
  std::unique_ptr<Server> server_;
  std::unique_ptr<testing::TestServer> http_;
};

class OwnProcess final : public Service {
 public:
  OwnProcess(const std::string& backend, const std::string& data, const std::string& drive)
      : slot_(data, backend, drive, log_) {
    if (!slot_.start())
      throw std::runtime_error("the service did not start: " + slot_.stderrOfAll());
  }
  ~OwnProcess() override { slot_.end(SIGTERM); }
  uint16_t port() const override { return slot_.port(); }
  std::string log() const override { return slot_.stderrOfAll(); }
  // Ends the process with sig; the exit status.
  std::optional<int> stop(int sig) { return slot_.end(sig); }
  // Starts a new process on the same data.
  void start() {
    if (!slot_.start()) ADD_FAILURE() << "the service did not start again";
  }

 private:
  chaos::HistoryLog log_;
  chaos::ServiceSlot slot_;
};

// The world of a case: one pod, the start set up, the operation, the interruption, the checks.
class MatrixWorld : public ::testing::Test {
 protected:
  virtual double speed() const { return kSimSpeed; }
  void SetUp() override {
    sim::Scenario world;
    auto pod = testing::thorPod(kPod, testing::processLoopback(31));
    // The weight files are in the pod already: the transfer moves only the small files.
    testing::installWeightFiles(pod);
    world.Users = {{.ID = "demo", .Pods = {pod}}};
    // A stopped model gives its memory back at once, so that a start by the next service (which
    // never saw the stop) finds it free.
    world.Timings.MemoryReleaseSeconds = 0;
    auto started = sim::Simulator::start(world, {.drive = drive_.path(), .speed = speed()});
    if (!started) throw std::runtime_error(started.error().text());
    sim_ = std::move(*started);
  }

  CallResult call(const std::string& method, const std::string& path,
                  const std::string& body = "") {
    auto r = chaos::call(service_->port(), method, path, body, kCall);
    if (r.answered && r.status == 500) {
      ADD_FAILURE() << method << " " << path << " answered 500: " << r.body;
    }
    return r;
  }
  std::string create(bool stopExisting) {
    std::string body = std::string(R"({"serialNumber":")") + kPod + "\"";
    if (stopExisting) body += R"(,"stopExisting":true)";
    auto r = call("POST", "/api/v1/deployments", body + "}");
    EXPECT_EQ(r.status, 202) << r.body;
    auto doc = parsedOr(r.body);
    if (!doc.is_object()) return "";
    const std::string id = doc.value("id", "");
    created_.insert(id);
    return id;
  }
  json::Value record(const std::string& id) {
    return parsedOr(call("GET", "/api/v1/deployments/" + id).body);
  }
  std::string waitStatus(const std::string& id, const std::set<std::string>& statuses) {
    std::string status;
    for (auto until = SteadyClock::now() + kSettleLimit; SteadyClock::now() < until;
         std::this_thread::sleep_for(50ms)) {
      status = record(id).value("status", "");
      if (statuses.contains(status)) return status;
    }
    return status;
  }

  // Brings the pod to the case's start with an in-process service, which then shuts down.
  std::string setUpStart(Start start) {
    if (start == Start::Nothing) return "";
    auto setup = std::make_unique<InProcess>(sim_->url(), data_.path());
    service_ = setup.get();
    if (start == Start::Failed) {
      // Every deploy fails until the faults are cleared: the files are on the pod by then.
      EXPECT_TRUE(sim_->faults().add(
          {.Method = "POST",
           .Path = std::string("/model-host/v1/devices/") + kPod + "/services/deploy",
           .Status = 500,
           .Body = R"({"detail":"deploy refused"})"}));
    }
    const std::string id = create(false);
    const std::string ended = waitStatus(id, {"succeeded", "failed", "canceled"});
    sim_->faults().clear();
    EXPECT_EQ(ended, start == Start::Failed ? "failed" : "succeeded") << record(id).dump();
    if (start == Start::Stopped) {
      EXPECT_EQ(call("POST", "/api/v1/deployments/" + id + "/stop").status, 200);
    }
    service_ = nullptr;
    setup.reset();
    return id;
  }

  // Starts the operation; the id of the record its run carries.
  std::string operate(Operation op, const std::string& existing) {
    switch (op) {
      case Operation::Create:
        return create(false);
      case Operation::CreateStopping:
        // The stop of the model that runs takes a second, so that the stream shows it.
        EXPECT_TRUE(sim_->faults().add(
            {.Method = "POST",
             .Path = std::string("/model-host/v1/devices/") + kPod + "/process/stop",
             .DelayMs = 1000,
             .Times = 1}));
        return create(true);
      case Operation::Start: {
        auto r = call("POST", "/api/v1/deployments/" + existing + "/start");
        EXPECT_EQ(r.status, 202) << r.body;
        return existing;
      }
    }
    return "";
  }

  // The host fails (or holds, or answers 502 to, or drops) the next call of each shape on the pod
  // and of the drive's downloads.
  enum class Misbehaviour { Refuses, Hangs, Blips };
  void hostMisbehaves(Misbehaviour how) {
    int shape = 0;
    const std::string pod = std::string("/model-host/v1/devices/") + kPod;
    for (const std::string& path :
         {pod + "/*", pod + "/*/*", pod + "/*/*/*", std::string("/model-host/v1/artifacts/*"),
          std::string("/model-host/v1/artifacts/*/*")}) {
      sim::FaultRule rule{.Path = path, .Times = 1};
      if (how == Misbehaviour::Hangs) {
        rule.Hang = true;
      } else if (how == Misbehaviour::Blips && shape++ % 2 == 1) {
        rule.Drop = true;
      } else {
        rule.Status = how == Misbehaviour::Blips ? 502 : 500;
        rule.Body = R"({"detail":"the matrix says no"})";
      }
      EXPECT_TRUE(sim_->faults().add(rule));
    }
  }

  void interrupt(Interruption cut, const std::string& id) {
    const std::string path = "/api/v1/deployments/" + id;
    switch (cut) {
      case Interruption::Cancel:
        call("POST", path + "/cancel");
        break;
      case Interruption::Delete:
        if (call("DELETE", path).status == 204) deleted_.insert(id);
        break;
      case Interruption::Stop:
        call("POST", path + "/stop");
        break;
      case Interruption::HostFails:
        hostMisbehaves(Misbehaviour::Refuses);
        break;
      case Interruption::HostHangs:
        hostMisbehaves(Misbehaviour::Hangs);
        std::this_thread::sleep_for(kHangHeld);
        sim_->faults().clear();
        break;
      case Interruption::HostBlips:
        hostMisbehaves(Misbehaviour::Blips);
        break;
      case Interruption::HostRestarts:
        restartHost();
        break;
      case Interruption::Sigterm:
      case Interruption::Sigkill:
      case Interruption::SigkillTwice:
        ADD_FAILURE() << "an end of the service is the case's own (restartService)";
        break;
    }
  }

  // The host bridge goes away and comes back on its port with its world kept and its jobs lost.
  void restartHost() {
    const uint16_t port = sim_->port();
    sim::Scenario kept = sim_->world().snapshot().world;
    sim_.reset();
    std::this_thread::sleep_for(300ms);
    auto again =
        sim::Simulator::start(kept, {.port = port, .drive = drive_.path(), .speed = speed()});
    if (!again) throw std::runtime_error(again.error().text());
    sim_ = std::move(*again);
  }

  // Ends the service with sig and starts it again on the same data. What the records file said
  // of the record's overallPercent in between, while the record was under way (else 0).
  int restartService(int sig, const std::string& id) {
    auto status = process_->stop(sig);
    if (sig == SIGTERM) {
      EXPECT_EQ(status, 0) << "SIGTERM must end the service with status 0";
    }
    int written = 0;
    if (auto file = decodeRecordsFile(testing::readFile(data_.path() + "/deployments.json"))) {
      for (const auto& r : *file) {
        if (r.ID == id && statusBlocksDeployment(r.Status)) written = r.OverallPercent;
      }
    }
    process_->start();
    return written;
  }

  // The pod's model service state in the simulated world ("" when it has none).
  std::string podService() {
    const json::Value world = sim_->world().state();
    for (const auto& user : world["users"]) {
      for (const auto& pod : user["pods"]) {
        if (pod.value("serialNumber", "") != kPod) continue;
        auto it = pod["services"].find(std::string(kModelServiceID));
        return it == pod["services"].end() ? "" : it->value("state", "?");
      }
    }
    return "";
  }

  std::optional<json::Value> list() {
    auto r = call("GET", "/api/v1/deployments");
    if (!r.answered || r.status != 200) return std::nullopt;
    auto doc = json::parse(r.body);
    if (!doc || !doc->is_array()) return std::nullopt;
    return *doc;
  }

  // What is still under way, "" once nothing is.
  std::string underWay() {
    auto records = list();
    if (!records) return "the list did not answer";
    std::string busy;
    for (const auto& r : *records) {
      if (kPassing.contains(r.value("status", ""))) {
        busy +=
            r.value("id", "") + " is " + r.value("status", "") + "/" + r.value("stage", "") + "; ";
      }
    }
    if (podService() == "deploying") busy += "the pod still deploys the model service; ";
    return busy;
  }

  // The invariants broken now, "" when none is.
  std::string broken() {
    auto records = list();
    if (!records) return "the list did not answer";
    std::string out;
    std::map<std::string, std::string> statuses;
    std::vector<std::string> succeeded;
    for (const auto& r : *records) {
      const std::string id = r.value("id", ""), status = r.value("status", "");
      statuses[id] = status;
      if (kPassing.contains(status)) out += "record " + id + " is left " + status + "; ";
      if (status == "succeeded") succeeded.push_back(id);
      const std::string text = r.dump();  // its message, error and logs
      for (auto internal : kInternalTexts) {
        if (text.find(internal) != std::string::npos)
          out += "record " + id + " shows \"" + std::string(internal) + "\"; ";
      }
      // What a user reads carries no address, no HTTP library's words, no host's English.
      std::string read = r.value("message", "") + "\n" + r.value("error", "");
      for (const auto& log : r.value("logs", json::Value::array()))
        read += "\n" + log.value("message", "");
      for (auto raw : kRawTexts) {
        if (read.find(raw) != std::string::npos)
          out += "record " + id + " shows \"" + std::string(raw) + "\"; ";
      }
    }
    const bool runs = podService() == "running";
    if (succeeded.size() > 1) out += "more than one succeeded record; ";
    if (runs && succeeded.empty()) out += "the pod runs our model but no record says succeeded; ";
    if (!runs && !succeeded.empty()) {
      out += "record " + succeeded[0] + " says succeeded but the pod's model service is " +
             (podService().empty() ? "absent" : podService()) + "; ";
    }
    for (const auto& id : created_) {
      if (!deleted_.contains(id) && !statuses.contains(id)) out += "record " + id + " was lost; ";
    }
    for (const auto& id : deleted_) {
      if (statuses.contains(id)) out += "record " + id + " is back after its delete; ";
    }
    auto file = decodeRecordsFile(testing::readFile(data_.path() + "/deployments.json"));
    std::map<std::string, std::string> stored;
    if (file) {
      for (const auto& r : *file)
        stored[r.ID] = r.Status;
    }
    if (!file) {
      out += "the records file does not parse: " + file.error().text() + "; ";
    } else if (stored != statuses) {
      out += "the records file differs from the list; ";
    }
    return out;
  }

  std::string state() {
    auto records = list();
    return "list: " + (records ? records->dump(1) : std::string("(no answer)")) +
           "\npod service: " + podService() + "\nhost calls:\n" + hostCalls() + "service log:\n" +
           (service_ ? service_->log() : "");
  }
  std::string hostCalls() {
    std::string out;
    for (const auto& r : sim_->requests().entries())
      out += "  " + r.Method + " " + r.Path + "\n";
    return out;
  }

  testing::TempDir data_, drive_;
  testing::ScopedEnv mount_{"VELA_NETWORK_DRIVE_MOUNT", drive_.path().c_str()};
  std::unique_ptr<sim::Simulator> sim_;
  Service* service_ = nullptr;
  OwnProcess* process_ = nullptr;
  std::set<std::string> created_, deleted_;
};

class StepMatrix : public MatrixWorld, public ::testing::WithParamInterface<Case> {
 protected:
  // A restart passes its start-up stages as the pod reports them, polled every second by a
  // service with its own timings: at five times a pod's pace each stage lasts a second or more,
  // so the stream shows every one.
  double speed() const override {
    const Case& c = GetParam();
    return c.needsProcess() && c.operation == Operation::Start ? 5 : kSimSpeed;
  }
};
class MatrixRuns : public MatrixWorld, public ::testing::WithParamInterface<Run> {};

// The longest a record under way may go without a change: 5 s of the simulator's time, but no
// less than what the service can tell at all (its figures are refreshed every figureRefresh,
// and progress is journaled once per eventCoalesce), with a second for a loaded machine.
FigureChecker::Clock::duration stillLimit(bool ownProcess) {
  const Timings t = ownProcess ? Timings{} : testing::quickTimings();
  const auto service = 2 * (t.figureRefresh + t.eventCoalesce) + 1s;
  return std::max<FigureChecker::Clock::duration>(
      std::chrono::duration_cast<FigureChecker::Clock::duration>(5s / kSimSpeed), service);
}

// Whether a record the events show is at step.
bool isAt(const json::Value& r, const Step& step) {
  return r.value("status", "") == step.status && r.value("stage", "") == step.stage &&
         (step.message.empty() || r.value("message", "") == step.message);
}

// The (status, stage, message) the events show for the record, in order, repeats dropped.
std::vector<Step> stepsOf(const testing::EventStreamClient::Events& events, const std::string& id) {
  std::vector<Step> steps;
  for (const auto& e : events) {
    auto r = parsedOr(e.data);
    if (!r.is_object() || r.value("id", "") != id) continue;
    Step step{r.value("status", ""), r.value("stage", ""), r.value("message", "")};
    if (steps.empty() || steps.back().status != step.status || steps.back().stage != step.stage ||
        steps.back().message != step.message)
      steps.push_back(std::move(step));
  }
  return steps;
}

// The steps as status/stage, each stage once.
std::string shown(const std::vector<Step>& steps) {
  std::string out;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    if (i > 0 && s.status == steps[i - 1].status && s.stage == steps[i - 1].stage && s.name.empty())
      continue;
    out += " " + s.status + "/" + s.stage;
    if (!s.name.empty()) out += "(" + s.name + ")";
  }
  return out;
}

// Each run, left alone, passes the steps listed for it (the cases act at each of them) and
// succeeds: the list is what the runs really do.
TEST_P(MatrixRuns, PassTheirListedSteps) {
  const matrix::Run run = GetParam();
  const std::string existing = setUpStart(run.start);
  if (HasFailure()) return;
  InProcess service(sim_->url(), data_.path());
  service_ = &service;
  testing::EventStreamClient stream(
      "http://127.0.0.1:" + std::to_string(service.port()) + "/api/v1/deployments/events", "demo");
  ASSERT_TRUE(stream.waitOpen());
  const std::string id = operate(run.operation, existing);
  EXPECT_EQ(waitStatus(id, {"succeeded", "failed", "canceled", "stopped"}), "succeeded") << state();
  stream.waitFor([&](const auto& events) {
    auto seen = stepsOf(events, id);
    return !seen.empty() && seen.back().status == "succeeded";
  });
  FigureChecker figures(stillLimit(false));
  figures.records(stream.events(), stream.arrivals());
  EXPECT_EQ(figures.report(), "");
  std::vector<Step> seen = stepsOf(stream.events(), id);
  std::vector<Step> passed;  // what the run passed, without its end
  for (const auto& s : seen) {
    if (kPassing.contains(s.status)) passed.push_back(s);
  }
  // Every listed step, in order (a step too brief for the stream to show each time, such as the
  // check of the downloaded files, is not listed).
  size_t next = 0;
  for (const auto& s : passed) {
    const Step& want = run.steps[std::min(next, run.steps.size() - 1)];
    if (next < run.steps.size() && s.status == want.status && s.stage == want.stage &&
        (want.message.empty() || s.message == want.message))
      ++next;
  }
  EXPECT_EQ(next, run.steps.size()) << "listed:" << shown(run.steps) << "\nseen:" << shown(passed);
  service_ = nullptr;
}

// Whether the events show the record entering step.
bool entered(const testing::EventStreamClient::Events& events, const std::string& id,
             const Step& step) {
  for (const auto& e : events) {
    auto r = parsedOr(e.data);
    if (r.is_object() && r.value("id", "") == id && isAt(r, step)) return true;
  }
  return false;
}

TEST_P(StepMatrix, RecordsAndPodAgree) {
  const Case c = GetParam();
  SCOPED_TRACE("case " + c.name());
  const std::string existing = setUpStart(c.start);
  if (HasFailure()) return;

  std::unique_ptr<Service> service;
  if (c.needsProcess()) {
    auto own = std::make_unique<OwnProcess>(sim_->url(), data_.path(), drive_.path());
    process_ = own.get();
    service = std::move(own);
  } else {
    service = std::make_unique<InProcess>(sim_->url(), data_.path());
  }
  service_ = service.get();

  // The stream is open before the operation, so it shows every step of the run.
  auto stream = std::make_unique<testing::EventStreamClient>(
      "http://127.0.0.1:" + std::to_string(service_->port()) + "/api/v1/deployments/events",
      "demo");
  ASSERT_TRUE(stream->waitOpen());
  const std::string id = operate(c.operation, existing);
  ASSERT_FALSE(id.empty());
  const bool reached =
      stream->waitFor([&](const auto& events) { return entered(events, id, c.step); }, kStepLimit);
  ASSERT_TRUE(reached) << "the run never entered " << c.step.status << "/" << c.step.stage << "\n"
                       << state();
  // Every change a stream told, up to the end of the work, keeps the figures' rules; a stream
  // ends with the service that sent it.
  auto checkFigures = [&](testing::EventStreamClient& ended) {
    ended.stop();
    testing::FigureChecker figures(stillLimit(c.needsProcess()));
    figures.records(ended.events(), ended.arrivals());
    EXPECT_EQ(figures.report(), "") << "case " << c.name();
  };
  // Once the service is back, the run goes on from the share of it the file last told.
  int carried = 0;
  auto expectCarried = [&](testing::EventStreamClient& after) {
    for (const auto& e : after.events()) {
      auto r = parsedOr(e.data);
      if (!r.is_object() || r.value("id", "") != id || !kPassing.contains(r.value("status", "")))
        continue;
      EXPECT_GE(r.value("overallPercent", 0), carried) << "the bar went back: " << e.data;
    }
  };
  if (c.needsProcess()) {
    const int kills = c.interruption == Interruption::SigkillTwice ? 2 : 1;
    for (int kill = 1; kill <= kills; ++kill) {
      checkFigures(*stream);
      carried = restartService(c.interruption == Interruption::Sigterm ? SIGTERM : SIGKILL, id);
      stream = std::make_unique<testing::EventStreamClient>(
          "http://127.0.0.1:" + std::to_string(service_->port()) + "/api/v1/deployments/events",
          "demo");
      ASSERT_TRUE(stream->waitOpen());
      if (kill < kills) {
        // Killed again once the run has gone on: a change after the record as loaded.
        stream->waitFor(
            [&](const auto& events) {
              int seen = 0;
              for (const auto& e : events)
                seen += parsedOr(e.data).value("id", "") == id;
              return seen >= 2;
            },
            kStepLimit);
        expectCarried(*stream);
      }
    }
  } else {
    interrupt(c.interruption, id);
  }
  sim_->faults().clear();

  std::string busy;
  for (auto until = SteadyClock::now() + kSettleLimit; SteadyClock::now() < until;
       std::this_thread::sleep_for(100ms)) {
    busy = underWay();
    if (busy.empty()) break;
  }
  EXPECT_EQ(busy, "") << "the work did not settle\n" << state();

  checkFigures(*stream);
  if (c.weather()) {
    // Weather is ridden out: the run goes on to its end.
    EXPECT_EQ(record(id).value("status", ""), "succeeded") << record(id).dump() << "\n" << state();
  }
  if (c.needsProcess()) {
    expectCarried(*stream);
    // The run went on to its end and the model runs behind the record. A redeploy that had still
    // to stop the model running, a consent the service does not keep, gave up instead: the record
    // is back to what it was, the model it had running still.
    auto r = record(id);
    EXPECT_EQ(r.value("status", ""), "succeeded") << r.dump() << "\n" << state();
  }

  std::string found;
  for (auto until = SteadyClock::now() + kAgreeLimit; SteadyClock::now() < until;
       std::this_thread::sleep_for(100ms)) {
    found = broken();
    if (found.empty()) break;
  }
  EXPECT_EQ(found, "") << state();
  service_ = nullptr;
  process_ = nullptr;
}

std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  return info.param.name();
}

INSTANTIATE_TEST_SUITE_P(Matrix, MatrixRuns, ::testing::ValuesIn(runs()),
                         [](const ::testing::TestParamInfo<Run>& info) {
                           return std::string(nameOf(info.param.start)) + "_" +
                                  std::string(nameOf(info.param.operation));
                         });

INSTANTIATE_TEST_SUITE_P(Slice, StepMatrix, ::testing::ValuesIn(sliceCases()), caseName);
INSTANTIATE_TEST_SUITE_P(Full, StepMatrix, ::testing::ValuesIn(allCases()), caseName);

}  // namespace
}  // namespace dsx::matrix
