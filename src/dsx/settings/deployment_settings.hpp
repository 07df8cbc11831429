// Deployment settings: the concurrency K, the context length L and the model provider a
// deployment runs with, taken from what a client sends.
//
// L lies in 65000..262144 tokens, K in 1..8, and K must be 1 whenever L exceeds 65536. A
// request that names nothing gets L = 65536 and K = 8 from the hub "modelscope". The older
// request form, which only named a deployment mode, is still recognised.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "dsx/settings/deploy_request.hpp"

namespace dsx {

// L when a request names no context length at all. (The catalog advertises 65000 as the
// default the screens offer; this one only fills a gap.)
inline constexpr int64_t kUnnamedContextLength = 65536;

struct DeploymentSettings {
  int64_t Concurrency = 0;    // K
  int64_t ContextLength = 0;  // L
  std::string ModelProvider;  // "modelscope" or "huggingface"
  bool OlderForm = false;     // the request only named a mode; the record keeps that mode
};

// The settings of a create request, or the first rule it breaks:
//  - older form (no concurrency, no context length, no parameters, a mode that is not blank):
//    K = 8, L = 65536, "modelscope" for a valid mode, else "mode must be \"custom\"";
//  - current form (the mode is ignored): L from "contextLength", the "contextLength" parameter,
//    "maxModelLen", else 65536; K from the "concurrency" parameter, else 8 up to L = 65536 and
//    1 above; a negative parameter falls back to "concurrency", else 8. The checks then run in
//    the order context length, concurrency, provider, parameter names.
Result<DeploymentSettings> normalizeDeploymentSettings(const deployRequest& req);

// The trimmed text of a text parameter; empty when it is absent or not text.
std::string parameterString(const DeployParameters& params, std::string_view name);

// A parameter as an integer: text is read as a trimmed decimal integer, a number loses its
// fraction (towards zero); 0 when absent, unreadable or of another kind. Numbers beyond the
// 64-bit range are held at its ends instead of wrapping around.
int64_t parameterInt(const DeployParameters& params, std::string_view name);

// The context length a requirements query asks about: "contextLength", else "maxModelLen",
// else 65536. rawQuery is the URL's query without "?". Refuses values that are not decimal
// integers or lie outside 65000..262144.
Result<int64_t> requestedContextLength(std::string_view rawQuery);

}  // namespace dsx
