// deployRequest: the body of a create-deployment request.
//
// It is decoded strictly (http::decodeJSON): a key not listed here refuses the request. The pods
// come from "serialNumbers" (or "serialNumber" when that list is empty); the settings fields are
// read by normalizeDeploymentSettings; the stop fields are the user's consent to free memory.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace dsx {

// The "parameters" object of a create request: any JSON value by name.
using DeployParameters = std::map<std::string, json::Value>;

struct deployRequest {
  std::string SerialNumber;
  std::vector<std::string> SerialNumbers;
  std::string Mode;  // older request form only
  int64_t Concurrency = 0;
  int64_t ContextLength = 0;
  int64_t MaxNumSeqs = 0;  // accepted, never read: the concurrency is derived
  int64_t MaxModelLen = 0;
  bool StopExisting = false;
  bool StopProtected = false;
  std::vector<std::string> ProtectedProcessIDs;
  DeployParameters Parameters;

  static constexpr auto jsonFields() {
    using R = deployRequest;
    return std::make_tuple(
        json::field("serialNumber", &R::SerialNumber),
        json::field("serialNumbers", &R::SerialNumbers), json::field("mode", &R::Mode),
        json::field("concurrency", &R::Concurrency),
        json::field("contextLength", &R::ContextLength), json::field("maxNumSeqs", &R::MaxNumSeqs),
        json::field("maxModelLen", &R::MaxModelLen), json::field("stopExisting", &R::StopExisting),
        json::field("stopProtected", &R::StopProtected),
        json::field("protectedProcessIds", &R::ProtectedProcessIDs),
        json::field("parameters", &R::Parameters));
  }
};

}  // namespace dsx
