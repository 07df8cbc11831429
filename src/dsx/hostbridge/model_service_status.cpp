#include "dsx/hostbridge/model_service_status.hpp"

#include "core/strings.hpp"
#include "dsx/catalog/model_service.hpp"

namespace dsx {

bool isModelServiceName(std::string_view name) {
  return toLower(trim(name)) == kModelServiceID;
}

const std::pair<const std::string, HostServiceStatus>* findModelService(
    const std::map<std::string, HostServiceStatus>& services) {
  // The exact name first: the common case, found without walking the map.
  if (auto exact = services.find(std::string(kModelServiceID)); exact != services.end())
    return &*exact;
  for (const auto& entry : services) {
    if (isModelServiceName(entry.first)) return &entry;
  }
  return nullptr;
}

}  // namespace dsx
