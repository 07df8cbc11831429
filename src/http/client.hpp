// Client: outgoing HTTP calls on libcurl, each bound to a Context.
//
// A Client has one total time-out that covers connecting, sending and reading the whole answer.
// Ending the call's Context aborts the call at once (the transfer loop is woken, not polled).
// Connections are kept and reused between calls. Request bodies are either held in memory or
// streamed from a source (sent chunked, with no Content-Length), or are a multipart form whose
// file parts are streamed the same way. Answers are read into memory; the body of a non-2xx
// answer is kept to at most kMaxFailureBody bytes. A server that answers with a failure status
// before the body has been sent in full ends the sending: its answer is returned, and the rest
// of the body is never produced. A request with a sink gets the body of a 2xx answer handed over
// piece by piece as it arrives (an event stream, say) instead.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"

namespace dsx::http {

inline constexpr size_t kMaxFailureBody = 1 << 20;

// Produces the next piece of a streamed body into dst (at most n bytes); 0 ends the body.
using BodySource = std::function<Result<size_t>(char* dst, size_t n)>;

// One part of a multipart/form-data body: a text part (name and value), or a file part whose
// content is streamed from source, of a length not known in advance.
struct FormPart {
  std::string name;
  std::string value;        // a text part's content
  std::string fileName;     // a file part: the file name sent with it
  std::string contentType;  // a file part: the content type sent with it
  BodySource source;        // set for a file part
};

struct ClientResponse;

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // sent with its length
  BodySource source;                // or streamed, when set
  // Or, when not empty, a multipart form in this order, sent chunked with a random boundary;
  // the client sets the Content-Type (multipart/form-data with that boundary).
  std::vector<FormPart> form;
  // When set, each piece of a 2xx answer's body is handed to sink as it arrives instead of being
  // kept in ClientResponse::body; sink returning false ends the call early, as a success. For a
  // call of unbounded length, use a Client whose time-out is 0 (none) and set stallTimeout.
  std::function<bool(std::string_view)> sink;
  // The call fails when no byte moves either way for this long (0: no such bound): an event
  // stream that went silent, an upload whose connection no longer carries anything.
  std::chrono::seconds stallTimeout{0};
  // When set, called on the calling thread after each round of the transfer loop: at least
  // about once a second for as long as the call runs, whether bytes move or not. A streamed
  // body's source thus gets a chance to report while the server takes nothing.
  std::function<void()> onTick;
  // When set, called on the calling thread once the final answer's status and header fields
  // have arrived, before any of its body: a caller that passes the answer on can send its
  // header while the body is still coming.
  std::function<void(const ClientResponse&)> onHeaders;
};

struct ClientResponse {
  int status = 0;
  std::string statusLine;  // code and reason phrase, as in "404 Not Found"
  std::string body;
  // The final answer's header fields in the order received, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  bool reusedConnection = false;  // sent over a connection kept from an earlier call
  bool is2xx() const { return status >= 200 && status < 300; }
};

class Client {
 public:
  explicit Client(std::chrono::steady_clock::duration timeout);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads the answer. Transport failures, the time-out and the end of
  // ctx are errors (the last keeps the context's error as its cause); any HTTP status is a
  // response.
  Result<ClientResponse> send(const Context& ctx, const ClientRequest& req);

  std::chrono::steady_clock::duration timeout() const { return timeout_; }

 private:
  struct Slot;  // a curl transfer pair kept with its open connections
  std::unique_ptr<Slot> takeSlot();
  void returnSlot(std::unique_ptr<Slot> slot);

  std::chrono::steady_clock::duration timeout_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Slot>> idle_;
};

}  // namespace dsx::http
