// Starting the model service on a pod and waiting until the model answers.
//
// The deploy request runs for many minutes while the host fills in a progress record; this
// polls that record every Timings::jobPoll and reports a start-up status on every poll, with
// time-based estimates where the host says too little. A failure in the progress record ends
// the wait at once, but only a record of this deployment, never one left from an earlier run.
// Then the model's health is probed every Timings::healthProbe until it lists a model.
//
// Every call takes the host bridge and the timings explicitly. Status and tick callbacks run
// on the caller's thread, one at a time.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/time.hpp"
#include "dsx/hostbridge/host_client.hpp"
#include "dsx/hostbridge/host_weather.hpp"
#include "dsx/hostbridge/wire.hpp"
#include "dsx/startup/service_progress.hpp"
#include "dsx/timings.hpp"

namespace dsx {

using ServiceStatusCallback = std::function<void(const HostServiceDeployStatus&)>;
using HealthTickCallback = std::function<void(Elapsed sinceWaitBegan)>;

// Where the model service is started and probed, for whom.
struct ServiceTarget {
  HostBridge& host;
  const Timings& timings;
  std::string serialNumber;
  std::string userID;
  WeatherListener* weather = nullptr;  // hears the start-up wait out a host that is away
};

// What the start-up does while it waits out a host that is away, as its message says it.
inline constexpr std::string_view kActionServiceStart = "启动模型服务";

// The deploy request as both the pipeline and the restart send it.
DeployServiceRequest modelServiceDeployRequest(std::string compose);

// Sends the deploy request on a thread of its own and reports progress on every poll until it
// answers. The deploy is sent once: a call the link cut short fails transiently, and the caller
// asks the host whether the deploy reached it (followServiceDeploy) before sending it again.
// Errors: the context's, the deploy's, or a failure of this deployment found in the progress
// record. The request still in flight is cancelled and joined on every return.
Status deployServiceWithProgress(const ServiceTarget& target, const Context& ctx,
                                 const ServiceStatusCallback& onStatus,
                                 const DeployServiceRequest& request);

// Follows a deploy sent at sentAt (before a restart of the service, or on a call that the link
// cut short) without sending it again: polls the progress record every Timings::jobPoll and
// reports it, until it ends. A deploy still going is taken as that one (the last sent); an ended
// one only when it began at sentAt or later, and, ended well, while the pod lists the service
// running. True once it completed; false when the host has no record of that deploy (none at
// all: 404, or one of an earlier deploy), which then never reached the host and is to be sent
// now. A read that fails for a moment is made again (host_weather.hpp): a failed read is no
// answer. Errors: the context's, the failure of that deploy, or a read that failed for good.
Result<bool> followServiceDeploy(const ServiceTarget& target, const Context& ctx,
                                 const ServiceStatusCallback& onStatus, const Time& sentAt);

// The host's progress record of the service. Other statuses than 200 fail with "service
// deployment progress host returned <status line>: <body>".
Result<HostServiceDeployStatus> fetchServiceDeployProgress(const ServiceTarget& target,
                                                           const Context& ctx,
                                                           std::string_view serviceID);

// One poll while deploying: false when no host record could be used (failed query, or a
// terminal record while the request still runs, which is left from an earlier run); an error
// when the record is a failure of this deployment.
Result<bool> emitServiceDeployProgress(const ServiceTarget& target, const Context& ctx,
                                       std::string_view serviceID, const Time& deployStart,
                                       Elapsed elapsed, bool final,
                                       const ServiceStatusCallback& onStatus);

// Probes health until the model lists at least one model; checks the progress record for a
// failure of this deployment (deployStart set) and calls onTick between probes.
Status waitHealthyWithProgress(const ServiceTarget& target, const Context& ctx,
                               const HealthTickCallback& onTick, const Time& deployStart);

// The failure text of a failed deploy: the progress record's error when it is this
// deployment's, else the deploy error's text, else "模型服务启动失败". Asks the host under a
// limit of its own (Timings::failureDetail), since the caller's context may have ended.
std::string serviceStartFailureDetail(const ServiceTarget& target, const Error& deployError,
                                      const Time& deployStart);

}  // namespace dsx
