/*
 * Builds the service's parts in the order they depend on one another, and starts and stops their
 * work. NewServer settles the data directory and backend URL, loads the records, and hands the
 * parts references to each other. It then sets interrupted work going again and builds the route
 * table last, over the finished parts. Requests pass through the header wrapper into that table.
 * Shutdown runs the other way: the stop context ends first, then the deployments get a limited
 * time to finish.
 */
#include "dsx/server.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/env.hpp"
#include "core/strings.hpp"
#include "dsx/api/routes.hpp"
#include "dsx/catalog/build_constants.hpp"
#include "dsx/catalog/model_artifacts.hpp"
#include "dsx/frame/frame.hpp"
#include "dsx/frame/json_headers.hpp"
#include "dsx/metrics/deployment_events.hpp"

namespace dsx {

namespace fs = std::filesystem;

namespace {

// Event streams one user may hold open, and all users together at most: a home has few screens,
// and at most half the connections the transport allows, so requests always find one.
constexpr size_t kStreamsPerUser = 8;
constexpr size_t kStreamsInAll = 512;

// Creates dir and its missing parents with mode 0755 (less the umask); an existing directory
// is left as it is.
Status makeDirectories(const std::string& dir) {
  fs::path whole(dir);
  fs::path prefix;
  // Parents come first: "/a/b" tries "/", "/a", then "/a/b".
  for (const auto& element : whole) {
    prefix /= element;
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
      return fail("mkdir " + prefix.string() + ": " + std::strerror(errno));
    }
  }
  // EEXIST is also what mkdir reports for a regular file of that name, so the loop alone doesn't
  // prove a directory. With the error code overload a failed lookup gives false instead of
  // throwing.
  std::error_code ec;
  if (!fs::is_directory(whole, ec)) return fail("mkdir " + dir + ": not a directory");
  return {};
}

}  // namespace

Result<std::unique_ptr<Server>> NewServer(std::string_view backendURL, std::string_view dataDir,
                                          Timings timings) {
  // The constructor is private, so make_unique can't reach it. Each early return below destroys
  // this partly built Server, and its destructor must cope with parts that are still null.
  std::unique_ptr<Server> s(new Server());
  s->timings_ = timings;

  const EnvLookup env = processEnvironment();
  std::string dir(dataDir);
  if (isBlank(dir)) dir = env("HBX_AGENT_DATA_DIR").value_or("");
  if (isBlank(dir)) dir = build::kDefaultDataDir;
  if (auto st = makeDirectories(dir); !st) {
    return fail(Error::wrap("create DSX data directory: ", st.error()));
  }
  std::string backend =
      isBlank(backendURL) ? std::string(build::kDefaultBackendURL) : std::string(backendURL);
  while (!backend.empty() && backend.back() == '/')
    backend.pop_back();
  s->backendURL_ = backend;
  s->host_ = std::make_unique<HostBridge>(backend, timings);
  s->dataPath_ = (fs::path(dir) / "deployments.json").lexically_normal().string();
  s->allowedOrigins_ = parseAllowedOrigins(env("VELA_DSX_ALLOWED_ORIGINS").value_or(""));
  auto atriumURL = atriumURLSetting(env("VELA_ATRIUM_URL").value_or(""));
  if (!atriumURL) return fail(atriumURL.error());

  std::string apiKey = env("VELA_API_KEY").value_or("");
  if (isBlank(apiKey)) apiKey = kDefaultAPIKey;
  s->records_ =
      std::make_unique<SharedRecords>(s->dataPath_, std::move(apiKey), timings.eventCoalesce);
  // The result is used in two steps: interrupted records are noted at once, while resumed and
  // deleting ones wait until deployments_ exists.
  auto takenUp = s->records_->load();
  if (!takenUp) return fail(takenUp.error());
  // Work left going when the service last stopped goes on below, unless it was taken up too often.
  for (const auto& ended : takenUp->interrupted)
    recordInterrupted(ended);
  // The callback refers to the SharedRecords object itself, which outlives the cache because
  // records_ is declared before devices_. Its predicate accepts every record.
  s->devices_ = std::make_unique<DeviceCache>(
      DeviceCache::Limits{.keep = timings.deviceListingKept}, [&records = *s->records_] {
        return records.podsWhere([](const DeploymentRecord&) { return true; });
      });
  s->state_ = std::make_unique<ServiceState>(*s->records_, *s->devices_);

  // Has to come before the task group and the deployments, which are both handed stop_.
  std::tie(s->stop_, s->closeStop_) = Context::withCancel({});
  s->tasks_ = std::make_unique<TaskGroup>(s->stop_);
  s->canceller_ = std::make_unique<JobCanceller>(s->timings_);
  s->questions_ = std::make_unique<PodQuestions>(*s->host_, s->timings_);
  s->releases_ = std::make_unique<MemoryReleases>(timings.memoryReleaseWait, dir);
  auto model = modelArtifacts(kDefaultModelProvider);
  s->figures_ = std::make_unique<RunFigures>(dir, model ? model->TotalSize : 0);
  s->deployments_ = std::make_unique<Deployments>(Deployments::Parts{
      .records = *s->records_,
      .devices = *s->devices_,
      .tasks = *s->tasks_,
      .canceller = *s->canceller_,
      .questions = *s->questions_,
      .pipeline = PipelineDeps{.state = *s->state_,
                               .artifacts = ArtifactDeps{*s->host_, s->timings_, *s->canceller_},
                               .artifactToken = s->artifactMu_,
                               .dataDir = dir,
                               .releases = s->releases_.get(),
                               .figures = s->figures_.get(),
                               .stopping = s->stop_},
      .stopped = s->stop_});
  s->deployments_->resume(takenUp->resumed);
  s->deployments_->settleDeletes(takenUp->deleting);
  // A killed service may have left a model service running that no record runs.
  s->deployments_->reconcilePods();
  s->listing_ =
      std::make_unique<DeviceListing>(*s->questions_, *s->records_, *s->devices_, s->timings_);
  // A cap of 600 connections gives 300 streams, one of 2000 gives 512. The cast to seconds drops
  // any fraction, so 1500 ms becomes 1 s.
  s->streams_ = std::make_unique<api::StreamSlots>(api::StreamSlots::Limits{
      .perUser = kStreamsPerUser,
      .total = std::min(kStreamsInAll, http::connectionCap(transportLimits(timings)) / 2),
      .retryAfter = std::chrono::duration_cast<std::chrono::seconds>(timings.streamRetryAfter)});
  s->router_ = api::routes({.deployments = *s->deployments_,
                            .devices = *s->listing_,
                            .host = *s->host_,
                            .changes = s->records_->journal(),
                            .streams = *s->streams_,
                            .atriumURL = *atriumURL});
  return s;
}

// Close runs while every member still exists; only then are they destroyed, tasks_ first.
Server::~Server() {
  Close();
}

void Server::StopWork() {
  // closeStop_ is still empty when building failed before the stop context was made.
  std::call_once(closeOnce_, [this] {
    if (closeStop_) closeStop_();
  });
}

// Work is told to end before the deadline is set, so the grace period goes to winding down.
void Server::Close() {
  StopWork();
  // A server whose building failed has nothing to shut down.
  if (deployments_) deployments_->shutdown(SteadyClock::now() + timings_.shutdownGrace);
}

// The copied pointer keeps the route table alive, but not the parts it refers to, so the Server
// must outlive the handler.
http::Handler Server::Handler() {
  return withJSONHeaders(
      allowedOrigins_,
      [router = router_](http::Request& req, http::Response& res) { router->serve(req, res); });
}

bool Server::isQuick(const http::Request& req) const {
  return req.method() == "OPTIONS" || router_->isQuick(req);
}

}  // namespace dsx
