// The Pi Agent configuration of a finished deployment: the provider entry the Pi Agent coding
// assistant needs to use the model, and the copy of it kept per deployment in the data
// directory (pi-agent/<id>-models.json).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "dsx/records/record.hpp"

namespace dsx {

// Where the user is told to put the document.
inline constexpr std::string_view kPiAgentConfigPath = "~/.pi/agent/models.json";
// The folder of the stored copies inside the data directory.
inline constexpr std::string_view kPiAgentConfigDir = "pi-agent";

// The document for one record: one provider "vela-3-8-27b" at the record's APIURL, keyed with
// the record's API key. Its objects are written with their keys in sorted order.
nlohmann::json piAgentConfigData(const DeploymentRecord& record);

// Writes the document (two-space indentation and a final line feed) to
// dataDir/pi-agent/<id>-models.json, mode 0600, replacing an older copy atomically: the file is
// either the old one or the complete new one, and no temporary file remains either way.
Status persistPiAgentConfig(const std::string& dataDir, const DeploymentRecord& record);

// Removes the stored copy of deployment id, which holds its API key; a copy that is not there
// counts as removed. An id that could not name a copy is refused.
Status removePiAgentConfig(const std::string& dataDir, std::string_view id);

}  // namespace dsx
