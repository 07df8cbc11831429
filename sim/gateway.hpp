// Gateway: passes the screens' requests on, as the platform's gateway does between Atrium's
// screens and the applications behind it.
//
// A forwarded request carries the user's identity in X-QV-User-ID, set here and never taken
// from the page, with the few header fields that matter to the other end (the body's type, what
// the page accepts, where an event stream resumes, a model key). Its answer goes back with its
// status and type as it arrives: a whole answer once complete, an event stream (the service's
// record changes, a model's streamed chat answer) piece by piece for as long as it runs, without
// holding a handler thread. When the other end cannot be reached the page gets 502 with a plain
// Chinese sentence, which is how it tells that the service is away.
//
// Each forwarded call runs on a thread of its own; a call ends when its answer has been passed
// on, when the page goes away, or when the gateway is destroyed (which waits for every call).
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "core/task_group.hpp"
#include "http/client.hpp"
#include "http/message.hpp"

namespace dsx::sim {

class Gateway {
 public:
  explicit Gateway(std::string user);
  ~Gateway();

  // Forwards req to url (where it goes, with its query) and answers res. away is what the page
  // reads when that end cannot be reached.
  void forward(http::Request& req, http::Response& res, const std::string& url,
               const std::string& away);

 private:
  class Call;

  std::string user_;
  http::Client client_;
  std::atomic<uint64_t> nextCall_{1};
  TaskGroup calls_;  // last: its threads end before the client goes
};

}  // namespace dsx::sim
