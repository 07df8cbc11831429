// The terminal client's commands. Each prints what it got (answers and errors in the service's
// own words) and gives the process's exit status: 0 done, 1 refused or failed, 130 interrupted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/service_api.hpp"
#include "core/context.hpp"

namespace dsx::cli {

inline constexpr int kExitOK = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitInterrupted = 130;

// How the commands that follow the event stream show it: live bars or one line per change.
struct Output {
  bool live = false;
};

int listDevices(const Context& ctx, ServiceAPI& api);
int listDeployments(const Context& ctx, ServiceAPI& api);

struct DeployOptions {
  std::string serialNumber;
  int64_t contextLength = 0;  // 0: the service's default
  int64_t concurrency = 0;    // 0: the service's default
  std::string provider;       // "": the service's default
  bool stopExisting = false;
  std::vector<std::string> stopProtected;  // the other services the user agrees to stop
  bool wait = true;
};
// Creates the deployment; unless told not to wait, follows it to its end: 0 when it succeeded,
// 1 with the record's error when it failed or was cancelled. A refusal that needs the user's
// consent prints what would be stopped and the option that agrees to it.
int deploy(const Context& ctx, ServiceAPI& api, const DeployOptions& options, Output out);

// Follows the user's deployments (or the one id) as they change. With an id it ends once that
// deployment is no longer in progress (1 when it failed or was cancelled); without, on Ctrl-C.
int watch(const Context& ctx, ServiceAPI& api, const std::string& id, Output out);

// Starts a stopped deployment's model service again, with the user's consent to stopping
// services (stopExisting, stopProtected as for deploy); unless told not to wait (options.wait),
// follows the restart to its end as deploy does.
int start(const Context& ctx, ServiceAPI& api, const std::string& id, const DeployOptions& options,
          Output out);

// One action on a deployment: "stop", "cancel", "delete".
int act(const Context& ctx, ServiceAPI& api, const std::string& action, const std::string& id);

// Whether the model fits a pod (the service's requirements answer, fit_report.hpp) at
// options.contextLength and options.concurrency: 0 when a deployment would go ahead as the pod
// is now, 1 when it would not or the pod cannot be asked.
int check(const Context& ctx, ServiceAPI& api, const DeployOptions& options);
int rename(const Context& ctx, ServiceAPI& api, const std::string& id, const std::string& name);
int piAgentConfig(const Context& ctx, ServiceAPI& api, const std::string& id);

}  // namespace dsx::cli
