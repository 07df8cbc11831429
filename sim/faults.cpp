/*
 * Keeps a list of injected faults and plays the first matching one on a request before its real
 * handler runs. apply copies the rule and the current release context under the mutex, then reads,
 * sleeps or hangs without holding it, so other requests and clear can go on meanwhile. Requests
 * that hang share that release context; clear and the destructor cancel it to wake them.
 */
#include "sim/faults.hpp"

#include <fnmatch.h>

#include <algorithm>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/strings.hpp"
#include "http/json_io.hpp"

namespace dsx::sim {

Faults::Faults() {
  std::tie(release_, releaseAll_) = Context::withCancel(Context());
}

Faults::~Faults() {
  releaseAll_();
}

dsx::Status Faults::add(FaultRule rule) {
  if (rule.Path.empty() || rule.Path.front() != '/') return fail("path must start with \"/\"");
  if (rule.Status != 0 && (rule.Status < 100 || rule.Status > 599))
    return fail("status must lie within 100..599");
  if (rule.DelayMs < 0 || rule.Times < 0 || rule.AfterBytes < 0)
    return fail("delayMs, times and afterBytes must not be negative");
  // Status and a delay may go with any of the three; times and afterBytes alone do not make a
  // fault.
  int kinds = int(rule.Hang) + int(rule.Drop) + int(rule.Malformed);
  if (kinds > 1) return fail("hang, drop and malformed exclude each other");
  if (kinds == 0 && rule.Status == 0 && rule.DelayMs == 0)
    return fail("a fault needs status, delayMs, hang, drop or malformed");
  std::lock_guard lock(mu_);
  rules_.push_back(std::move(rule));
  return {};
}

void Faults::clear() {
  std::lock_guard lock(mu_);
  rules_.clear();
  releaseAll_();
  // A cancelled context stays done, so later hangs need a new one or they would end at once.
  std::tie(release_, releaseAll_) = Context::withCancel(Context());
}

std::vector<FaultRule> Faults::rules() const {
  std::lock_guard lock(mu_);
  return rules_;
}

namespace {

// req with head read again before the rest of its body, for the real handler after a pause.
http::Request withBodyHead(const http::Request& req, std::string head) {
  struct Body {
    http::Request rest;
    std::string head;
    size_t at = 0;
  };
  // The read position is shared, so copies of the reader go on from the same place. A head of 10
  // bytes read 4 at a time gives 4, 4 and 2, then the rest of the body.
  auto body = std::make_shared<Body>(Body{req, std::move(head)});
  return http::Request(
      req.headers(),
      [body](char* dst, size_t n) -> Result<size_t> {
        if (body->at == body->head.size()) return body->rest.readSome(dst, n);
        size_t k = std::min(n, body->head.size() - body->at);
        std::copy_n(body->head.data() + body->at, k, dst);
        body->at += k;
        return k;
      },
      req.context());
}

}  // namespace

bool Faults::apply(http::Request& req, http::Response& res) {
  FaultRule rule;
  Context release;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(rules_.begin(), rules_.end(), [&](const FaultRule& r) {
      return (r.Method.empty() || equalFoldASCII(r.Method, req.method())) &&
             fnmatch(r.Path.c_str(), req.path().c_str(), FNM_PATHNAME) == 0;
    });
    if (it == rules_.end()) return false;
    rule = *it;
    // The rule was copied first, because erase invalidates it. With Times 2 the first match leaves
    // 1 and the second removes the rule; 0 is never counted down.
    if (it->Times > 0 && --it->Times == 0) rules_.erase(it);
    release = release_;
  }
  std::string head;  // the body's bytes read before the fault acts
  if (rule.AfterBytes > 0) {
    std::vector<char> buf(64 * 1024);
    for (int64_t left = rule.AfterBytes; left > 0;) {
      auto n = req.readSome(buf.data(), size_t(std::min<int64_t>(left, int64_t(buf.size()))));
      // A read error or the end of the body only stops the reading; the fault still acts.
      if (!n || *n == 0) break;
      head.append(buf.data(), *n);
      left -= int64_t(*n);
    }
  }
  if (rule.DelayMs > 0 && !req.context().sleep(std::chrono::milliseconds(rule.DelayMs))) {
    res.dropConnection = true;
    return true;
  }
  if (rule.Hang) {
    auto [ctx, cancel] = Context::withCancel(req.context());
    // The wait ends when the request's own context ends or when the release context is cancelled,
    // whichever comes first.
    auto registration = release.onDone(cancel);
    ctx.wait();
    cancel();
    res.dropConnection = true;
    return true;
  }
  if (rule.Drop) {
    res.dropConnection = true;
    return true;
  }
  auto status = static_cast<http::Status>(rule.Status > 0 ? rule.Status : 200);
  if (rule.Malformed) {
    res.result(status);
    res.set(http::Field::content_type, "application/json; charset=utf-8");
    res.body() = "{\"status\": \"running\", \"progress\": ";  // cut short on purpose
    return true;
  }
  if (rule.Status > 0) {
    res.result(status);
    res.set(http::Field::content_type, "application/json; charset=utf-8");
    res.body() = rule.Body.empty() ? "{\"detail\":\"injected fault\"}" : rule.Body;
    return true;
  }
  // A delay alone: the real handler reads the whole body, the bytes read first included.
  if (!head.empty()) req = withBodyHead(req, std::move(head));
  return false;
}

}  // namespace dsx::sim
