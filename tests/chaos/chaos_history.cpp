/*
 * Starts and kills service processes, calls them over loopback HTTP and follows their event
 * stream, writing what happens to one time-stamped log. ServiceSlot publishes a port before the
 * process is healthy and marks it up only after a health answer of 200. StreamView reads events on
 * a thread of its own, building a view that outlives each connection, and resumes from the last
 * event id it saw. Threads share this state under each object's own mutex, which is released
 * before waiting for a process to exit or a stream thread to end.
 */
#include "chaos/chaos_history.hpp"

#include <curl/curl.h>
#include <signal.h>

#include <cstdio>
#include <utility>

#include "core/json.hpp"
#include "http/client.hpp"

namespace dsx::chaos {

using namespace std::chrono_literals;

namespace {

// Returning the full byte count tells curl that the piece was taken; any other count makes it
// abort the transfer with a write error.
size_t keepBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

CallResult call(uint16_t port, const std::string& method, const std::string& path,
                const std::string& body, milliseconds timeout) {
  CallResult r;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "X-QV-User-ID: demo");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  // curl keeps only a pointer to the body, so it must outlive the perform below. Setting it
  // implies POST, which CURLOPT_CUSTOMREQUEST overrides with the given method.
  if (!body.empty()) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keepBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // Keeps curl from using signals for its timeouts, which is not safe when several threads make
  // calls.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  const auto began = Clock::now();
  CURLcode rc = curl_easy_perform(curl);
  r.took = std::chrono::duration_cast<milliseconds>(Clock::now() - began);
  // Any complete HTTP answer counts, whatever its status: a 500 gives answered with status 500,
  // while a refused connection gives only a failure text.
  if (rc == CURLE_OK) {
    r.answered = true;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
  } else {
    r.timedOut = rc == CURLE_OPERATION_TIMEDOUT;
    r.failure = curl_easy_strerror(rc);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return r;
}

// ---- HistoryLog, Violations, Stopper ----------------------------------------------------------

void HistoryLog::add(const std::string& who, const std::string& what) {
  // Pads the seconds to eight characters, so 12.3456 becomes "  12.346 ". The time is read before
  // the lock is taken, so lines from two threads can land slightly out of time order.
  char when[32];
  std::snprintf(when, sizeof when, "%8.3f ", seconds());
  std::lock_guard lock(mu_);
  lines_.push_back(when + who + ": " + what);
}

std::vector<std::string> HistoryLog::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

double HistoryLog::seconds() const {
  return std::chrono::duration<double>(Clock::now() - start_).count();
}

void Violations::add(const std::string& invariant, const std::string& detail) {
  std::lock_guard lock(mu_);
  all_.push_back({invariant, detail});
}

std::vector<Violation> Violations::all() const {
  std::lock_guard lock(mu_);
  return all_;
}

// True when the whole duration passed, false when stop() cut it short. The predicate absorbs
// spurious wakeups and makes a sleep begun after stop() return at once.
bool Stopper::sleep(Clock::duration d) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [&] { return stopped_; });
}

void Stopper::stop() {
  {
    // The flag changes under the mutex so that a sleeper cannot check it, miss the notification
    // and then wait out its full time.
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

bool Stopper::stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

// ---- ServiceSlot ------------------------------------------------------------------------------

ServiceSlot::ServiceSlot(std::string dataDir, std::string backendURL, std::string drive,
                         HistoryLog& log)
    : dataDir_(std::move(dataDir)),
      backendURL_(std::move(backendURL)),
      drive_(std::move(drive)),
      log_(log) {}

bool ServiceSlot::start() {
  uint16_t port = 0;
  pid_t pid = 0;
  {
    std::lock_guard lock(mu_);
    // Earlier processes stay in the list so that stderrOfAll() can still read their output. Each
    // is held by pointer, so the one end() is waiting on does not move when the list grows.
    processes_.push_back(std::make_unique<testing::ServiceProcess>(dataDir_, backendURL_, drive_));
    port = processes_.back()->port;
    pid = processes_.back()->proc.pid();
  }
  port_ = port;
  // Raised here and in end(), so two equal readings show that neither point was passed between
  // them.
  ++generation_;
  log_.add("chaos", "started pid " + std::to_string(pid) + " on port " + std::to_string(port));
  // The deadline is checked only between probes, so a last probe of up to 1 s can run past the 30
  // s.
  for (auto until = Clock::now() + 30s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
    auto health = call(port, "GET", "/api/v1/health", "", 1s);
    if (health.answered && health.status == 200) {
      up_ = true;
      log_.add("chaos", "port " + std::to_string(port) + " answers its health");
      return true;
    }
  }
  log_.add("chaos", "port " + std::to_string(port) + " never answered its health");
  return false;
}

// Gives the exit status, or nothing when there is no process, when it did not exit by itself, or
// when SIGTERM had to be followed by SIGKILL: the result of that second wait is not kept.
std::optional<int> ServiceSlot::end(int sig) {
  // Marked down before the signal, so that a call it cuts short is not counted against it.
  up_ = false;
  ++generation_;
  testing::ServiceProcess* current = nullptr;
  {
    std::lock_guard lock(mu_);
    if (processes_.empty()) return std::nullopt;
    current = processes_.back().get();
  }
  log_.add("chaos", std::string(sig == SIGKILL ? "SIGKILL" : "SIGTERM") + " to pid " +
                        std::to_string(current->proc.pid()));
  current->proc.signal(sig);
  auto status = current->proc.waitExit(sig == SIGKILL ? 10s : 20s);
  if (!status && sig != SIGKILL) {
    log_.add("chaos", "no exit within 20 s of SIGTERM: SIGKILL");
    current->proc.signal(SIGKILL);
    current->proc.waitExit(10s);
  }
  log_.add("chaos", "exited " + (status ? "with status " + std::to_string(*status)
                                        : std::string("by the signal (or not at all)")));
  return status;
}

std::string ServiceSlot::stderrOfAll() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& p : processes_) {
    out += "---- pid " + std::to_string(p->proc.pid()) + " port " + std::to_string(p->port) +
           " ----\n" + p->proc.stderrText();
  }
  return out;
}

// ---- StreamView -------------------------------------------------------------------------------

void StreamView::connect(uint16_t port) {
  // Must come before the lock: the old thread takes mu_ to log its end, so joining it with mu_
  // held would deadlock. The view, the stages and lastID_ carry over to the new connection.
  disconnect();
  std::lock_guard lock(mu_);
  // A snapshot that did not finish on the last connection is dropped with it.
  inSnapshot_ = false;
  snapshot_.clear();
  greeting_.clear();
  greeted_ = false;
  events_ = 0;
  figures_.gap();
  const int number = ++connections_;
  Context ctx;
  std::tie(ctx, cancel_) = Context::withCancel({});
  log_.add("stream", "connection " + std::to_string(number) + " to port " + std::to_string(port) +
                         " with Last-Event-ID '" + lastID_ + "'");
  // Takes copies of lastID_ and the connection number, as onEvent() moves lastID_ on while the
  // request runs. Events wait on mu_ until connect() returns.
  thread_ = std::thread([this, ctx, port, lastID = lastID_, number] {
    http::Client client(Clock::duration::zero());
    http::ClientRequest req{
        .method = "GET",
        .url = "http://127.0.0.1:" + std::to_string(port) + "/api/v1/deployments/events"};
    req.headers.emplace_back("X-QV-User-ID", "demo");
    if (!lastID.empty()) req.headers.emplace_back("Last-Event-ID", lastID);
    http::EventParser parser;
    req.sink = [&](std::string_view piece) {
      std::lock_guard lock(mu_);
      // The first line may arrive split, say ": snap" and then "shot\n", so pieces are gathered
      // until a newline shows whether a snapshot follows.
      if (!greeted_) {
        greeting_ += piece;
        auto end = greeting_.find('\n');
        if (end == std::string::npos) return true;
        greeted_ = true;
        firstLine(std::string_view(greeting_).substr(0, end), number);
        // Hands the parser everything gathered so far, as the piece that completed the first line
        // may already hold events.
        piece = greeting_;
      }
      parser.feed(piece, [this](const http::ServerEvent& e) { onEvent(e); });
      return true;
    };
    auto r = client.send(ctx, req);
    std::lock_guard lock(mu_);
    log_.add("stream",
             "connection " + std::to_string(number) + " ended after " + std::to_string(events_) +
                 " events: " + (r ? "status " + std::to_string(r->status) : r.error().text()));
  });
}

// Runs with mu_ held by the sink, before any event of the connection is parsed, so that onEvent()
// knows which map to fill.
void StreamView::firstLine(std::string_view line, int number) {
  if (line == ": snapshot") {
    inSnapshot_ = true;
    snapshotEvents_ = false;
  } else if (line != ": continuing") {
    log_.add("stream",
             "connection " + std::to_string(number) + " began with '" + std::string(line) + "'");
  }
  log_.add("stream", "connection " + std::to_string(number) + ": " + std::string(line));
}

void StreamView::onEvent(const http::ServerEvent& e) {
  ++events_;
  // Snapshot records gather apart from the view, so a connection lost midway leaves the previous
  // view whole.
  auto& target = inSnapshot_ ? snapshot_ : view_;
  auto data = json::parse(e.data).value_or(json::Value());
  const std::string id = data.is_object() ? data.value("id", "") : "";
  if (e.type == "record") {
    figures_.record(data, Clock::now(),
                    "connection " + std::to_string(connections_) + " #" + std::to_string(events_));
    target[id] = data.value("status", "");
    const std::string stage = data.value("stage", "");
    // The exchange stores the new stage as it compares: stages "a", "a", "b" for a new id give two
    // changes, the first against the empty string. Snapshot records skip it and leave stages_
    // untouched.
    if (!inSnapshot_ && std::exchange(stages_[id], stage) != stage) {
      // Bounded: a taker that falls behind only misses old moments.
      if (stageChanges_.size() >= 64) stageChanges_.erase(stageChanges_.begin());
      stageChanges_.push_back({id, target[id], stage});
    }
  } else if (e.type == "deleted") {
    target.erase(id);
  } else if (e.type != "snapshot") {
    log_.add("stream", "unknown event '" + e.type + "': " + e.data);
  }
  snapshotEvents_ = true;
  // Without an id there is no point to resume from, so lastID_ stays put; a snapshot cut short is
  // therefore retried with the id from before it.
  if (!e.hasID) return;
  // The event with an id ends a snapshot: from here on the view follows the changes.
  if (inSnapshot_) {
    view_ = std::move(snapshot_);
    snapshot_.clear();
    inSnapshot_ = false;
  }
  lastID_ = e.lastID;
}

// Empties the list as it reads it, so each change is handed out once.
std::vector<StreamView::StageChange> StreamView::takeStageChanges() {
  std::lock_guard lock(mu_);
  return std::exchange(stageChanges_, {});
}

void StreamView::disconnect() {
  // Cancelling first ends the request that the join waits for. Call it without mu_ held, since the
  // thread needs that lock to finish.
  if (cancel_) cancel_();
  if (thread_.joinable()) thread_.join();
}

// While a snapshot is arriving, this still gives the view from before it, not a partly filled one.
std::map<std::string, std::string> StreamView::view() const {
  std::lock_guard lock(mu_);
  // A snapshot with no records sends none: nothing but its first line has come.
  if (inSnapshot_ && !snapshotEvents_) return {};
  return view_;
}

std::vector<std::string> StreamView::figureViolations() const {
  std::lock_guard lock(mu_);
  return figures_.violations();
}

int StreamView::connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

}  // namespace dsx::chaos
