// Faults: injected misbehaviour of the host bridge, for the service's failure tests.
//
// A rule matches requests by method (empty: any) and by a path pattern over the decoded path,
// where "*" matches within one path segment (fnmatch with FNM_PATHNAME). The first matching
// rule applies: it waits delayMs first (wall-clock milliseconds, not simulated time), then does
// at most one of: hang (no answer until the faults are cleared or the simulator closes, then
// the connection is dropped), drop (close the connection without an answer), malformed (a JSON
// body cut short, with status or 200), status (that status with body). A rule with only a
// delay lets the request through to its real answer afterwards. times limits how many requests
// a rule affects (0: until cleared). afterBytes makes the rule read that many bytes of the
// request body first (fewer when the body is shorter), so a failure can come while a client is
// still sending; with a delay alone the real handler then reads the whole body, those bytes
// included, so the client sees its sending pause in the middle.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "http/message.hpp"

namespace dsx::sim {

struct FaultRule {
  std::string Method;
  std::string Path;
  int64_t Status = 0;
  std::string Body;
  int64_t DelayMs = 0;
  bool Hang = false;
  bool Drop = false;
  bool Malformed = false;
  int64_t Times = 0;
  int64_t AfterBytes = 0;

  static constexpr auto jsonFields() {
    using T = FaultRule;
    return std::make_tuple(
        json::omitEmpty("method", &T::Method), json::field("path", &T::Path),
        json::omitEmpty("status", &T::Status), json::omitEmpty("body", &T::Body),
        json::omitEmpty("delayMs", &T::DelayMs), json::omitEmpty("hang", &T::Hang),
        json::omitEmpty("drop", &T::Drop), json::omitEmpty("malformed", &T::Malformed),
        json::omitEmpty("times", &T::Times), json::omitEmpty("afterBytes", &T::AfterBytes));
  }
};

class Faults {
 public:
  Faults();
  ~Faults();

  dsx::Status add(FaultRule rule);
  // Removes every rule and lets hanging requests go (their connections are dropped).
  void clear();
  // The rules in force, times counting down.
  std::vector<FaultRule> rules() const;

  // Applies the first rule matching req. True when the fault has dealt with the request (an
  // answer written or the connection to be dropped); false when the real handler should run.
  bool apply(http::Request& req, http::Response& res);

 private:
  mutable std::mutex mu_;
  std::vector<FaultRule> rules_;
  Context release_;  // ends when the rules are cleared
  CancelFunc releaseAll_;
};

}  // namespace dsx::sim
