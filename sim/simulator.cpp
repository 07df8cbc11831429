#include "sim/simulator.hpp"

#include <filesystem>

#include "core/log.hpp"
#include "core/strings.hpp"
#include "dsx/timings.hpp"
#include "sim/state_file.hpp"

namespace dsx::sim {

using namespace std::chrono_literals;

namespace {

// Moves a state file that cannot be used out of the way (the world starts from the scenario and
// would overwrite it) and says so.
void setAside(const std::string& stateFile, const Error& why) {
  std::string aside = stateFile + ".broken";
  std::error_code ec;
  std::filesystem::rename(stateFile, aside, ec);
  logLine("hostbridge-sim: " + why.text() + "; starting from the scenario" +
          (ec ? " (the file could not be kept aside: " + ec.message() + ")"
              : ", the file is kept as " + aside));
}

// Like the service's transport, except that a request body (a model file of several gigabytes
// being uploaded) may take as long as the service allows an upload.
http::ServerLimits hostLimits() {
  http::ServerLimits limits = transportLimits(Timings{});
  limits.bodyRead = Timings{}.transferTimeout;
  return limits;
}

}  // namespace

Simulator::Simulator(Scenario scenario, SimulatorConfig config)
    : config_(std::move(config)),
      clock_(config_.speed),
      world_(std::move(scenario), Drive(config_.drive), clock_),
      host_(world_, [this] { servicesChanged(); }),
      control_(world_, faults_, requests_, endpoints_, config_.podNetwork,
               [this] { servicesChanged(); }),
      screens_(world_, config_.screens),
      server_([this](http::Request& req, http::Response& res) { handle(req, res); }, nullptr,
              hostLimits()) {
  std::tie(ctx_, stop_) = Context::withCancel(Context());
  router_.handle(std::string(kHostPrefix) + "/", [this](http::Request& req, http::Response& res) {
    requests_.record({.Method = std::string(req.method()),
                      .Path = req.path(),
                      .User = trimmed(req.header("X-QV-User-ID"))});
    if (!faults_.apply(req, res)) host_.serve(req, res);
  });
  router_.handle(std::string(kControlPrefix) + "/",
                 [this](http::Request& req, http::Response& res) { control_.serve(req, res); });
  auto screens = [this](http::Request& req, http::Response& res) { screens_.serve(req, res); };
  router_.handle(std::string(kScreensPrefix), screens);
  router_.handle(std::string(kScreensPrefix) + "/", screens);
}

Result<std::unique_ptr<Simulator>> Simulator::start(Scenario scenario, SimulatorConfig config) {
  if (!(config.speed > 0) || config.speed > 1e6) return fail("speed must lie within (0, 1e6]");
  if (config.drive.empty()) return fail("the network-drive folder is not set");
  std::error_code ec;
  std::filesystem::create_directories(config.drive, ec);
  if (ec) return fail("create drive folder " + config.drive + ": " + ec.message());
  config.drive = std::filesystem::absolute(config.drive, ec).lexically_normal().string();
  if (auto st = validateScenario(scenario); !st) return fail(st.error());

  std::string stateFile;
  bool restored = false;
  if (config.keepState) {
    auto path = stateFilePath(config.drive);
    if (!path) return fail(Error::wrap("keep the world: ", path.error()));
    stateFile = *path;
    if (!config.fresh) {
      auto kept = readStateFile(stateFile);
      if (!kept) {
        setAside(stateFile, kept.error());
      } else if (*kept) {
        scenario = std::move(**kept);
        restored = true;
      }
    }
  }

  if (config.podNetwork) {
    auto placed = placePods(std::move(scenario), *config.podNetwork);
    if (!placed) return fail(placed.error());
    scenario = std::move(*placed);
  }

  std::unique_ptr<Simulator> sim(new Simulator(std::move(scenario), std::move(config)));
  if (auto st = sim->server_.listen(sim->config_.host, sim->config_.port); !st)
    return fail(st.error());
  // Only a simulator that listens keeps a world (one that failed to, say because another runs
  // on this port and drive, leaves the file alone); the world as it starts is on disk before
  // anyone can change it.
  sim->stateFile_ = std::move(stateFile);
  sim->restored_ = restored;
  if (auto st = sim->saveState(); !st) {
    sim->stateFile_.clear();
    return fail(Error::wrap("keep the world: ", st.error()));
  }
  Simulator* s = sim.get();
  s->servicesChanged();  // model endpoints of services that run from the start
  s->serving_ = std::thread([s] {
    s->served_ = s->server_.serve();
    s->stop_();
  });
  s->ticker_ = std::thread([s] {
    while (s->ctx_.sleep(50ms)) {
      s->world_.advance();
      s->servicesChanged();
      s->reportSave(s->saveState());
    }
  });
  return sim;
}

Simulator::~Simulator() {
  close();
  if (serving_.joinable()) serving_.join();
  if (ticker_.joinable()) ticker_.join();
  faults_.clear();  // let hanging requests go
  endpoints_.sync({});
  reportSave(saveState());
}

std::string Simulator::url() const {
  return "http://" + config_.host + ":" + std::to_string(server_.port());
}

void Simulator::close() {
  stop_();
  server_.close();
}

Status Simulator::wait() {
  ctx_.wait();
  if (serving_.joinable()) serving_.join();
  return served_;
}

Status Simulator::saveState() {
  if (stateFile_.empty() || world_.changes() == savedChanges_) return {};
  auto snapshot = world_.snapshot();
  if (auto st = writeStateFile(stateFile_, snapshot.world); !st) return st;
  savedChanges_ = snapshot.changes;
  return {};
}

void Simulator::reportSave(const Status& saved) {
  if (saved) {
    saveError_.clear();
  } else if (saved.error().text() != saveError_) {
    saveError_ = saved.error().text();
    logLine("hostbridge-sim: keep the world: " + saveError_ + " (trying again)");
  }
}

void Simulator::servicesChanged() {
  if (ctx_.done()) return;
  for (const auto& [ip, why] : endpoints_.sync(world_.runningEndpoints()))
    world_.endpointFailed(ip, "model endpoint: " + why);
}

void Simulator::handle(http::Request& req, http::Response& res) {
  router_.serve(req, res);
}

}  // namespace dsx::sim
