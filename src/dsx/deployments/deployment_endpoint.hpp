// "/api/v1/deployments/{id}[/action]": one deployment of the caller, managed.
//
//   {id}                   GET the record, PATCH a new pod label, DELETE it with its service
//   {id}/cancel            POST: ends a queued or running deployment
//   {id}/stop              POST: stops the model service, keeping the model files on the pod
//   {id}/start             POST: starts a stopped service again (start_endpoint.hpp)
//   {id}/pi-agent-config   GET: the Pi Agent configuration (pi_agent_endpoint.hpp)
//
// Another user's record is answered exactly like a missing one (404). Host calls are made with
// the lock released, and the record is looked up again afterwards: it may have changed or gone.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "dsx/records/store.hpp"
#include "http/message.hpp"

namespace dsx {

class Server;

inline constexpr std::string_view kDeploymentNotFound = "deployment not found";
inline constexpr int kMaxDeviceNameCodePoints = 80;

// The handler of every path below "/api/v1/deployments/" and "/api/deployments/". Checks, in
// order: the caller's identity (401), an id (400), at most one action among the four (404),
// then the operation.
void deployment(Server& s, http::Request& req, http::Response& res);

// The live record id when userID owns it, else nullptr. The caller holds the records lock.
std::shared_ptr<DeploymentRecord> ownedRecordLocked(const RecordStore& store, const std::string& id,
                                                    const std::string& userID);

// The number of code points of UTF-8 text.
size_t codePointCount(std::string_view text);

}  // namespace dsx
