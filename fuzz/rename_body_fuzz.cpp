// The rename body, PATCH "/api/v1/deployments/{id}" {"deviceName": ...}, through the handler.
#include "fuzz_server.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  dsx::fuzz::expectRefusedOrNotFound("PATCH", "/api/v1/deployments/d-fuzz",
                                     dsx::fuzz::text(data, size));
  return 0;
}
