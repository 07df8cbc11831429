/*
 * Turns what a client sends into a concurrency, a context length and a provider, or into the first
 * error found. A create request goes through normalizeDeploymentSettings, which tells the older
 * form from the current one, fills gaps through the two parameter readers and then checks the
 * result. A requirements query goes through requestedContextLength, which shares the limits but
 * reads URL text. In the create path 0 stands for "not given", so parameterInt can return it for
 * absent and unreadable values alike.
 */
#include "dsx/settings/deployment_settings.hpp"

#include <cmath>
#include <limits>

#include "core/strings.hpp"
#include "dsx/catalog/model_artifacts.hpp"
#include "dsx/catalog/text_rules.hpp"
#include "dsx/config/deployment_mode.hpp"
#include "dsx/config/limits.hpp"
#include "http/query.hpp"

namespace dsx {

namespace {

using config::kMaxConcurrency;
using config::kMaxContextLength;
using config::kMinContextLength;
using config::kSingleStreamContextThreshold;

// Has to list the same names normalizeDeploymentSettings reads from the parameters: a name read
// there but left out here would get the request refused.
bool isKnownParameter(std::string_view name) {
  return name == "concurrency" || name == "contextLength" || name == "modelProvider";
}

std::string rangeText() {
  return std::to_string(kMinContextLength) + " and " + std::to_string(kMaxContextLength);
}

}  // namespace

std::string parameterString(const DeployParameters& params, std::string_view name) {
  auto it = params.find(std::string(name));
  if (it == params.end() || !it->second.is_string()) return {};
  return trimmed(it->second.get_ref<const std::string&>());
}

int64_t parameterInt(const DeployParameters& params, std::string_view name) {
  auto it = params.find(std::string(name));
  if (it == params.end()) return 0;
  const json::Value& v = it->second;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (v.is_string()) return parseDecimal(trim(v.get_ref<const std::string&>())).value_or(0);
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(u);
  }
  if (v.is_number_float()) {
    // Converting a double outside the 64-bit range is undefined, so hold it at the ends.
    double d = std::trunc(v.get<double>());
    // 2^63 is exact as a double and the first value too large, whereas kMax has no exact double,
    // hence >=. -2^63 itself fits, hence the strict < on the next line.
    if (d >= 0x1p63) return kMax;
    if (d < -0x1p63) return kMin;
    return static_cast<int64_t>(d);
  }
  return 0;
}

Result<DeploymentSettings> normalizeDeploymentSettings(const deployRequest& req) {
  if (req.Concurrency == 0 && req.ContextLength == 0 && req.Parameters.empty() &&
      !isBlank(req.Mode)) {
    if (!config::DeploymentMode(req.Mode).Valid()) {
      return fail("mode must be " + dsx::quoted(config::kModeCustom));
    }
    return DeploymentSettings{.Concurrency = kMaxConcurrency,
                              .ContextLength = kUnnamedContextLength,
                              .ModelProvider = std::string(kDefaultModelProvider),
                              .OlderForm = true};
  }

  std::string provider = parameterString(req.Parameters, "modelProvider");
  int64_t requested = parameterInt(req.Parameters, "concurrency");

  int64_t contextLength = req.ContextLength;
  // Zero moves on to the next source, so a parameter such as "abc", which parameterInt reads as 0,
  // is passed over and not refused.
  if (contextLength == 0) contextLength = parameterInt(req.Parameters, "contextLength");
  if (contextLength == 0) contextLength = req.MaxModelLen;
  if (contextLength == 0) contextLength = kUnnamedContextLength;
  if (contextLength < kMinContextLength || contextLength > kMaxContextLength) {
    return fail("context length must be between " + rangeText() + " tokens");
  }

  int64_t concurrency = requested;
  if (requested == 0) {
    concurrency = contextLength <= kSingleStreamContextThreshold ? kMaxConcurrency : 1;
  } else if (requested < 0) {
    concurrency = req.Concurrency > 0 ? req.Concurrency : kMaxConcurrency;
  }
  if (concurrency > kMaxConcurrency) {
    return fail("concurrency must be between 1 and " + std::to_string(kMaxConcurrency));
  }
  // An explicit K is refused, not lowered: K = 4 with L = 70000 fails here, while the same L with
  // no K got 1 above.
  if (contextLength > kSingleStreamContextThreshold && concurrency != 1) {
    return fail("context length above " + std::to_string(kSingleStreamContextThreshold) +
                " tokens requires concurrency 1");
  }

  auto normalized = normalizeModelProvider(provider);
  if (!normalized) return fail(normalized.error());

  // The map is sorted by name, so with several unknown names the error quotes the first in that
  // order.
  for (const auto& [name, value] : req.Parameters) {
    if (!isKnownParameter(name)) return fail("unsupported parameter " + dsx::quoted(name));
  }

  return DeploymentSettings{.Concurrency = concurrency,
                            .ContextLength = contextLength,
                            .ModelProvider = std::move(*normalized),
                            .OlderForm = false};
}

Result<int64_t> requestedContextLength(std::string_view rawQuery) {
  // Blank counts as absent, but a 0 here is out of range and refused, unlike in a create request.
  std::string text = trimmed(http::queryValue(rawQuery, "contextLength"));
  if (text.empty()) text = trimmed(http::queryValue(rawQuery, "maxModelLen"));
  if (text.empty()) return kUnnamedContextLength;
  auto value = parseDecimal(text);
  if (!value) return fail("contextLength must be an integer");
  if (*value < kMinContextLength || *value > kMaxContextLength) {
    return fail("contextLength must be between " + rangeText() + " tokens");
  }
  return *value;
}

}  // namespace dsx
