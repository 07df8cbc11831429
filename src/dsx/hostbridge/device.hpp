// Device: one supported compute pod as this service answers it.
#pragma once

#include <cstdint>
#include <string>

#include "core/json.hpp"
#include "core/strings.hpp"
#include "dsx/catalog/model_service.hpp"

namespace dsx {

struct Device {
  std::string SerialNumber;
  std::string Name;
  std::string Model;
  std::string IP;
  int64_t Port = kModelServicePort;
  int64_t AgentPort = 0;
  bool Online = false;
  bool ModelReady = false;
  std::string LastError;

  // The name when it is not blank, else the serial number (for messages).
  const std::string& NameOrSerial() const { return isBlank(Name) ? SerialNumber : Name; }

  static constexpr auto jsonFields() {
    using T = Device;
    return std::make_tuple(
        json::field("serialNumber", &T::SerialNumber), json::field("name", &T::Name),
        json::field("model", &T::Model), json::field("ip", &T::IP), json::field("port", &T::Port),
        json::omitEmpty("agentPort", &T::AgentPort), json::field("online", &T::Online),
        json::field("modelReady", &T::ModelReady), json::omitEmpty("lastError", &T::LastError));
  }
};

}  // namespace dsx
