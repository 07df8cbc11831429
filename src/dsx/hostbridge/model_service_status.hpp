// Our model service in what a pod reports: the one test of "is this our service" that the live
// state, the reconciler, the list's figures and the memory assessment share, so that one answer
// of the pod never means two things. A pod may report the service's name with other case or
// surrounding white space; it is ours when it matches kModelServiceID once trimmed and
// lower-cased.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "dsx/hostbridge/wire.hpp"

namespace dsx {

bool isModelServiceName(std::string_view name);

// Our model service among the services a pod lists (the name as the pod wrote it, which a stop
// request must repeat), or nullptr.
const std::pair<const std::string, HostServiceStatus>* findModelService(
    const std::map<std::string, HostServiceStatus>& services);

}  // namespace dsx
