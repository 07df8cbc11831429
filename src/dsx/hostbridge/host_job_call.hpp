// hostJobCall: one call that starts, polls or cancels a host job, or reads its progress, on the
// query client.
//
// Job control answers are checked strictly: a status outside the call's own success set fails as
// the host refused it (hostRefused, with "<what> returned <status line>: <trimmed body>" as the
// cause; the body read to at most 1 MiB by the client), even when it is another 2xx. A transport
// error is returned as the host bridge gave it; an answer that does not decode fails as
// unreadable (hostAnswerUnreadable), with the decoder's error as its cause.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/strings.hpp"
#include "dsx/hostbridge/host_client.hpp"
#include "dsx/hostbridge/host_fault.hpp"

namespace dsx {

template <class Answer>
Result<Answer> hostJobCall(HostBridge& host, const Context& ctx, std::string method,
                           std::string_view path, const std::optional<json::Value>& body,
                           std::string_view userID, std::initializer_list<int> success,
                           std::string_view what) {
  auto res = host.doJSONWithClient(ctx, &host.client(), std::move(method), host.hostPath(path),
                                   body, userID);
  if (!res) return fail(res.error());
  bool accepted = false;
  for (int status : success)
    accepted = accepted || res->status == status;
  if (!accepted) {
    return fail(hostRefused(res->status, res->statusLine, res->body, what));
  }
  Answer answer{};
  if (auto st = json::decodeFirst(res->body, answer, json::Mode::Lenient); !st) {
    return fail(hostAnswerUnreadable(st.error()));
  }
  return answer;
}

}  // namespace dsx
