// The create-deployment body: decoded strictly as POST /api/v1/deployments decodes it, then
// everything the endpoint derives from it before it calls the host: the settings, the serial
// numbers, the confirmed process ids, and the new record those make, which must survive a
// write and a reload of the records file.
#include <cstdlib>

#include "dsx/deployments/create_request.hpp"
#include "dsx/deployments/record_queue.hpp"
#include "dsx/memory/process_ids.hpp"
#include "dsx/records/records_file.hpp"
#include "dsx/settings/deploy_request.hpp"
#include "dsx/settings/deployment_settings.hpp"
#include "http/json_io.hpp"
#include "memory_request.hpp"

using namespace dsx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::MemoryRequest m("POST", "/api/v1/deployments", fuzz::text(data, size));
  deployRequest body;
  if (!http::decodeJSON(m.request(), body)) return 0;
  auto settings = normalizeDeploymentSettings(body);
  auto serials = deploymentSerialNumbers(body);
  auto protectedIDs = normalizeProcessIDs(body.ProtectedProcessIDs);
  if (!settings || !serials || !protectedIDs) return 0;

  Device device;
  device.SerialNumber = serials->front();
  device.Name = "pod";
  device.Model = "thor";
  device.Online = true;
  DeploymentRecord record;
  record.ID = "d-1";
  resetDeploymentRecord(record, "key", *settings, "user", device, body, 0);
  std::string file = encodeRecordsFile({&record});
  auto reloaded = decodeRecordsFile(file);
  if (!reloaded || reloaded->size() != 1) std::abort();  // a new record that cannot be reloaded
  return 0;
}
