// The records file deployments.json as the store loads it: decoded, each record's identity
// refreshed, and written again. What the service writes it must be able to read back: the
// written file decodes and, written once more, gives the same bytes.
#include <cstdio>
#include <cstdlib>

#include "dsx/records/records_file.hpp"
#include "dsx/records/store.hpp"
#include "memory_request.hpp"

using namespace dsx;

namespace {

std::string write(std::vector<PersistedDeploymentRecord>& records) {
  std::vector<const DeploymentRecord*> all;
  for (auto& r : records) {
    refreshDeploymentModelIdentity(r, "key");
    all.push_back(&r);
  }
  return encodeRecordsFile(all);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto decoded = decodeRecordsFile(fuzz::text(data, size));
  if (!decoded) return 0;
  std::string written = write(*decoded);
  auto reread = decodeRecordsFile(written);
  if (!reread) {
    std::fprintf(stderr, "written file does not load: %s\n%s\n", reread.error().text().c_str(),
                 written.c_str());
    std::abort();
  }
  if (write(*reread) != written) {
    std::fprintf(stderr, "written file changes on reload:\n%s\n", written.c_str());
    std::abort();
  }
  return 0;
}
