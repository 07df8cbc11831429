/*
 * Reads a failed delete's answer to tell whether the service directory was missing.
 * serviceDirectoryAlreadyAbsent decodes the body and, for a 502, decodes a second JSON body held
 * inside the detail text; both paths end in the same text comparison.
 */
#include "dsx/deployments/service_directory.hpp"

#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/strings.hpp"

namespace dsx {

namespace {

// In lower case because it is compared with the lower-cased detail.
constexpr std::string_view kDeleteFailedPrefix = "external service delete failed: 400 bad request:";

// The members of a host error body that matter here; both optional.
struct DeleteRefusal {
  std::string Detail;
  std::string Err;
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("detail", &DeleteRefusal::Detail),
                           json::field("err", &DeleteRefusal::Err));
  }
};

std::optional<DeleteRefusal> decodeRefusal(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::nullopt;
  DeleteRefusal out;
  if (!json::fromJSON(*v, out, json::Mode::Lenient)) return std::nullopt;
  return out;
}

}  // namespace

bool isServiceDirectoryNotFound(std::string_view text) {
  std::string t = toLower(trim(text));
  return t == "service directory not found" || t == "service direcory not found";
}

bool serviceDirectoryAlreadyAbsent(int status, std::string_view body) {
  auto refusal = decodeRefusal(body);
  if (!refusal) return false;
  if (status == 400) return isServiceDirectoryNotFound(refusal->Err);
  if (status != 502) return false;
  std::string_view detail = trim(refusal->Detail);
  if (!toLower(detail).starts_with(kDeleteFailedPrefix)) return false;
  // The prefix is matched on a lower-cased copy but cut from the original, so the JSON after it is
  // parsed as sent: from 'External service delete failed: 400 Bad Request: {"err": "x"}' the part
  // {"err": "x"} remains.
  auto inner = decodeRefusal(trim(detail.substr(kDeleteFailedPrefix.size())));
  return inner && isServiceDirectoryNotFound(inner->Err);
}

}  // namespace dsx
