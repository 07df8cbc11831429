// ServiceAPI: the terminal client's calls to the service's HTTP API, as one user.
//
// Every call names the user (X-QV-User-ID; none when empty, and the service takes its own
// BRAMBLE_USER_ID) and is bounded by Timings::clientCall; the event
// stream has no total bound but fails after Timings::clientStreamStall without a byte (the
// service sends a keep-alive well within it).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "dsx/timings.hpp"
#include "http/client.hpp"

namespace dsx::cli {

// A service's answer: its status and its body, parsed when it is JSON.
struct Answer {
  int status = 0;
  std::string text;
  json::Value body;  // null when the body is not JSON
  bool ok() const { return status >= 200 && status < 300; }
};

// What the service said went wrong: the answer's "error" text, else its status in plain words.
std::string errorText(const Answer& answer);

class ServiceAPI {
 public:
  ServiceAPI(std::string baseURL, std::string userID, Timings timings = {});

  // One call; path starts with "/". A transport failure is an error in plain words ("无法连接服务",
  // "服务长时间没有响应"; the address and the HTTP library's words are its cause); any status is an
  // answer.
  Result<Answer> call(const Context& ctx, const std::string& method, const std::string& path,
                      const std::optional<json::Value>& body = std::nullopt);

  // Opens the record event stream (continuing after lastID unless it is empty) and hands each
  // piece of it to sink until the stream ends, sink returns false or ctx ends. An answer other
  // than 200 is returned as it is.
  Result<Answer> stream(const Context& ctx, const std::string& lastID,
                        const std::function<bool(std::string_view)>& sink);

  const std::string& baseURL() const { return baseURL_; }
  const Timings& timings() const { return timings_; }

 private:
  std::string baseURL_;
  std::string userID_;
  Timings timings_;
  http::Client calls_;
  http::Client streams_;  // no total time-out
};

}  // namespace dsx::cli
