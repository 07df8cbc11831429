// The routes of "/api/v1/deployments/{id}[/action]": the first byte picks the method,
// the rest is the request target as it arrives on the wire. With no records every answer is a
// refusal; a 5xx would mean the handler failed on something no record was involved in.
#include <array>
#include <cstdlib>

#include "fuzz_server.hpp"

using namespace dsx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr std::array<std::string_view, 6> kMethods = {"GET",  "PATCH", "DELETE",
                                                               "POST", "PUT",   "OPTIONS"};
  if (size == 0) return 0;
  fuzz::MemoryRequest m(kMethods[data[0] % kMethods.size()], fuzz::text(data + 1, size - 1), "",
                        fuzz::kUserHeaders);
  http::Response res;
  fuzz::deployment(m.request(), res);
  if (res.result_int() >= 500) std::abort();
  return 0;
}
