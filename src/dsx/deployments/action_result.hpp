// ActionResult: what an action on deployments answers: its value, or why it was refused.
//
// The refusal says what kind of fault it is, not how a transport shows it; the HTTP endpoints
// map each kind to its status. Some refusals carry a structured body (the memory figures of a
// refused create or start, the busy record's id).
#pragma once

#include <expected>
#include <optional>

#include "core/error.hpp"
#include "dsx/memory/assessment_fields.hpp"

namespace dsx {

enum class Refusal {
  BadInput,     // the request itself is wrong
  NotFound,     // no such record of the caller, or no such pod
  Conflict,     // the record's state does not allow it, or the user must confirm something
  HostFailed,   // the host bridge failed or refused
  Storage,      // the records could not be kept
  Unavailable,  // the caller's request ended while it waited for another action on the pod
};

struct ActionError {
  Refusal refusal;
  Error error;
  std::optional<JSONFields> body;  // answered instead of {"error": text} when set
};

template <class T>
using ActionResult = std::expected<T, ActionError>;

inline std::unexpected<ActionError> refuse(Refusal refusal, Error error) {
  return std::unexpected(ActionError{refusal, std::move(error), std::nullopt});
}
inline std::unexpected<ActionError> refuse(Refusal refusal, std::string text) {
  return refuse(refusal, Error(std::move(text)));
}
inline std::unexpected<ActionError> refuseWith(Refusal refusal, JSONFields body) {
  std::string text = body.contains("error") && body["error"].is_string()
                         ? body["error"].get<std::string>()
                         : std::string();
  return std::unexpected(ActionError{refusal, Error(std::move(text)), std::move(body)});
}

}  // namespace dsx
