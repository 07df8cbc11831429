// The records file deployments.json: its element form and its encoding.
//
// The file is a JSON array of persisted records, two-space indented with each key on its own
// line and one newline at the end. An element is the record's API form followed by "userId",
// "resumes", "hostJobs", "replaced" and "deleting" (each left out when empty); the consent fields
// are never written, and its texts are those of cloneDeploymentRecord.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "dsx/records/record.hpp"

namespace dsx {

struct PersistedDeploymentRecord : DeploymentRecord {
  static constexpr auto jsonFields() {
    using R = DeploymentRecord;
    return std::tuple_cat(R::storedFields(),
                          std::make_tuple(json::omitEmpty("userId", &R::UserID),
                                          json::omitEmpty("resumes", &R::Resumes),
                                          json::omitEmpty("hostJobs", &R::HostJobs),
                                          json::omitEmpty("replaced", &R::Replaced),
                                          json::omitEmpty("deleting", &R::Deleting)));
  }
};

// The file's bytes for records in the given order. Writes straight from the live records,
// cleaning texts on the way, so that the store needs no copies; the bytes are the same as
// encoding cloneDeploymentRecord copies with json::encodeIndented plus "\n".
std::string encodeRecordsFile(const std::vector<const DeploymentRecord*>& records);

// Decodes the file's text; keys the record does not know are ignored. "null" holds no records.
Result<std::vector<PersistedDeploymentRecord>> decodeRecordsFile(std::string_view text);

}  // namespace dsx
