// The host-bridge operations as the metrics name them: one fixed short name per operation
// (method and path pattern of the host's API), so that no serial number, job id or service id
// ever becomes a label value.
//
// recordHostCall counts one call under its operation and outcome and times it:
//   ok               an answer with a 2xx status
//   http_error       an answer with any other status
//   timeout          the client's total time-out or the caller's deadline ended it
//   canceled         the caller's context was cancelled
//   transport_error  no answer for any other reason (refused connection, broken stream)
#pragma once

#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "http/client.hpp"

namespace dsx {

// The operation of a call by its method and its path below the host's base path (a query is
// ignored); "other" for a call outside the host's API.
std::string_view hostCallName(std::string_view method, std::string_view path);

void recordHostCall(std::string_view call, const Result<http::ClientResponse>& result,
                    SteadyClock::duration took);

}  // namespace dsx
