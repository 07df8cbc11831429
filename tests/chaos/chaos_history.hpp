// The parts of the chaos test's random history: a call whose client may leave early, the log of
// everything that happened, the invariants found broken, the service process that is killed and
// started again on one data directory, and a follower of the record event stream that keeps
// each record's status as the stream tells it across drops and reconnects.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/context.hpp"
#include "e2e/service_process.hpp"
#include "http/event_parser.hpp"
#include "support/figure_checker.hpp"

namespace dsx::chaos {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What one call was told: an answer, or none (its own time-out, or a transport failure).
struct CallResult {
  bool answered = false;
  bool timedOut = false;  // the caller's time-out ended it
  long status = 0;
  std::string body;
  std::string failure;  // curl's text when nothing was answered
  milliseconds took{};
};

// One call as user "demo" to 127.0.0.1:port over a new connection, given up after timeout.
CallResult call(uint16_t port, const std::string& method, const std::string& path,
                const std::string& body, milliseconds timeout);

// Every event of the history, one line each with the seconds since its start and who did it.
class HistoryLog {
 public:
  HistoryLog() : start_(Clock::now()) {}
  void add(const std::string& who, const std::string& what);
  std::vector<std::string> lines() const;
  double seconds() const;  // since the start

 private:
  const Clock::time_point start_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// The invariants found broken, each with what shows it.
struct Violation {
  std::string invariant;
  std::string detail;
};

class Violations {
 public:
  void add(const std::string& invariant, const std::string& detail);
  std::vector<Violation> all() const;

 private:
  mutable std::mutex mu_;
  std::vector<Violation> all_;
};

// Sleeps that end early once the history is told to stop.
class Stopper {
 public:
  // False when stopped before the time was up.
  bool sleep(Clock::duration d);
  void stop();
  bool stopped() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

// The service process of the moment: ended (SIGKILL, or SIGTERM and its exit) and started again
// on the same data directory. start and end are called from one thread at a time; the rest from
// any thread.
class ServiceSlot {
 public:
  ServiceSlot(std::string dataDir, std::string backendURL, std::string drive, HistoryLog& log);

  // Starts a new process; true once it answers its health (30 s at most).
  bool start();
  // Ends the running process with sig; for SIGTERM waits (20 s at most) for its exit. The exit
  // status, nullopt when it died of the signal or did not exit.
  std::optional<int> end(int sig);

  uint16_t port() const { return port_; }
  bool up() const { return up_; }
  // Counts every start and end, so a caller can tell the process changed under a call.
  uint64_t generation() const { return generation_; }
  // The standard error of every process so far, in order.
  std::string stderrOfAll() const;

 private:
  const std::string dataDir_, backendURL_, drive_;
  HistoryLog& log_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<testing::ServiceProcess>> processes_;  // the last one is current
  std::atomic<uint16_t> port_{0};
  std::atomic<bool> up_{false};
  std::atomic<uint64_t> generation_{0};
};

// Follows /api/v1/deployments/events as user "demo", one connection at a time. The first line
// of a connection says what follows: ": snapshot" (every record, then the changes) or
// ": continuing" (the changes after the Last-Event-ID sent). A snapshot ends with the first event
// that carries an id, the stream's position (its last record, or a "snapshot" end event), and
// replaces the view only then, so a connection dropped half-way leaves the view and the last id
// as they were, and the next connection continues from there. Every record event also goes
// through a FigureChecker, each connection a new stretch of it.
class StreamView {
 public:
  // stillLimit: the longest a record under way may go without a change (FigureChecker).
  StreamView(HistoryLog& log, Clock::duration stillLimit) : log_(log), figures_(stillLimit) {}
  ~StreamView() { disconnect(); }

  // Opens a new connection, sending the last id seen, if any.
  void connect(uint16_t port);
  void disconnect();
  // Record id → status as the stream has told it so far.
  std::map<std::string, std::string> view() const;
  // A record entering a new stage, as a change (not a snapshot) told it.
  struct StageChange {
    std::string id, status, stage;
  };
  // The stage changes told since the last call, oldest first.
  std::vector<StageChange> takeStageChanges();
  int connections() const;
  // The figures' rules broken on the events so far.
  std::vector<std::string> figureViolations() const;

 private:
  void run(uint16_t port, std::string lastID, int number);
  void firstLine(std::string_view line, int number);
  void onEvent(const http::ServerEvent& e);

  HistoryLog& log_;
  mutable std::mutex mu_;  // guards everything below but the thread
  std::map<std::string, std::string> view_;
  std::map<std::string, std::string> snapshot_;  // a snapshot still coming in
  bool inSnapshot_ = false;
  bool snapshotEvents_ = false;  // whether any event of the snapshot has come
  std::string lastID_;
  std::map<std::string, std::string> stages_;  // record id → the stage last told
  std::vector<StageChange> stageChanges_;      // not yet taken
  std::string greeting_;  // the connection's first bytes until its first line ends
  bool greeted_ = false;
  int connections_ = 0;
  int events_ = 0;  // on the present connection
  testing::FigureChecker figures_;
  CancelFunc cancel_;
  std::thread thread_;
};

}  // namespace dsx::chaos
