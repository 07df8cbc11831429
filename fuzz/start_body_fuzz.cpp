// The start body, POST "/api/v1/deployments/{id}/start", through the handler; its process ids
// are checked with it. The body arrives in small pieces, as over a slow connection.
#include "fuzz_server.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  dsx::fuzz::expectRefusedOrNotFound("POST", "/api/v1/deployments/d-fuzz/start",
                                     dsx::fuzz::text(data, size), /*piece=*/7);
  return 0;
}
