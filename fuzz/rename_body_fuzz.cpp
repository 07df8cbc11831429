// The rename body, PATCH "/api/v1/deployments/{id}" {"deviceName": ...}, through the handler:
// the body is decoded and checked before the record is looked up, so with no records a body
// is answered 400 (refused) or 404 (accepted, no such deployment), never anything else.
#include <cstdlib>

#include "dsx/deployments/deployment_endpoint.hpp"
#include "fuzz_server.hpp"

using namespace dsx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Server& s = fuzz::fuzzServer();
  fuzz::MemoryRequest m("PATCH", "/api/v1/deployments/d-fuzz", fuzz::text(data, size),
                        fuzz::kUserHeaders);
  http::Response res;
  deployment(s, m.request(), res);
  const int status = res.result_int();
  if (status != 400 && status != 404) std::abort();
  return 0;
}
