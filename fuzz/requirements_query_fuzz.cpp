// The query of GET "/api/v1/deployments/requirements": the input is the query as it arrives
// after "?", taken apart by the request as the server does, then read as the endpoint reads it
// (the serial number and the context length). A context length it accepts lies in range.
#include <cstdlib>

#include "core/strings.hpp"
#include "dsx/config/limits.hpp"
#include "dsx/settings/deployment_settings.hpp"
#include "http/query.hpp"
#include "memory_request.hpp"

using namespace dsx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string query = fuzz::text(data, size);
  fuzz::MemoryRequest m("GET", "/api/v1/deployments/requirements?" + query, "");
  for (std::string_view raw : {std::string_view(query), std::string_view(m.request().rawQuery())}) {
    std::string serial = trimmed(http::queryValue(raw, "serialNumber"));
    (void)serial;
    auto length = requestedContextLength(raw);
    if (length && (*length < config::kMinContextLength || *length > config::kMaxContextLength))
      std::abort();
  }
  return 0;
}
