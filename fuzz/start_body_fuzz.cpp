// The start body, POST "/api/v1/deployments/{id}/start", through the handler: the body and
// its process ids are checked before the record is looked up, so with no records a body is
// answered 400 (refused) or 404 (accepted, no such deployment), never anything else. The body
// arrives in small pieces, as over a slow connection.
#include <cstdlib>

#include "dsx/deployments/deployment_endpoint.hpp"
#include "fuzz_server.hpp"

using namespace dsx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Server& s = fuzz::fuzzServer();
  fuzz::MemoryRequest m("POST", "/api/v1/deployments/d-fuzz/start", fuzz::text(data, size),
                        fuzz::kUserHeaders, 7);
  http::Response res;
  deployment(s, m.request(), res);
  const int status = res.result_int();
  if (status != 400 && status != 404) std::abort();
  return 0;
}
