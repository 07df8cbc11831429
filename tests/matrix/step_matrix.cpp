#include "matrix/step_matrix.hpp"

#include <algorithm>
#include <array>

namespace dsx::matrix {

namespace {

constexpr std::array kInterruptions = {
    Interruption::Cancel,       Interruption::Delete,    Interruption::Stop,
    Interruption::HostFails,    Interruption::HostHangs, Interruption::HostBlips,
    Interruption::HostRestarts, Interruption::Sigterm,   Interruption::Sigkill,
    Interruption::SigkillTwice,
};

// A stage name as it may stand in a test name (letters, digits and underscores only).
std::string identifier(std::string_view text) {
  std::string out;
  for (char c : text)
    out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return out;
}

// The start-up stages a service start shows, from the deploy to the health check.
std::vector<Step> startupSteps(const std::string& status) {
  std::vector<Step> steps;
  for (const char* stage :
       {"starting", "loading_weights", "initializing_kv", "compiling_kernels", "health_check"})
    steps.push_back({status, stage});
  return steps;
}

std::vector<Step> deploymentSteps(std::vector<Step> before) {
  before.push_back({"deploying", "pulling"});
  for (auto& s : startupSteps("deploying"))
    before.push_back(std::move(s));
  return before;
}

// A redeploy's steps: the model that runs is stopped once the runtime image is in the pod, the
// stage staying where it is.
std::vector<Step> stoppingFirst(std::vector<Step> before) {
  std::vector<Step> steps = deploymentSteps(std::move(before));
  const auto pulling =
      std::find_if(steps.begin(), steps.end(), [](const Step& s) { return s.stage == "pulling"; });
  steps.insert(pulling + 1, {"deploying", "pulling", "停止目标算力舱已有模型服务并等待内存释放",
                             "stopping_the_running_model"});
  return steps;
}

}  // namespace

std::string_view nameOf(Start s) {
  switch (s) {
    case Start::Nothing:
      return "nothing";
    case Start::Running:
      return "running";
    case Start::Stopped:
      return "stopped";
    case Start::Failed:
      return "failed";
  }
  return "?";
}

std::string_view nameOf(Operation o) {
  switch (o) {
    case Operation::Create:
      return "create";
    case Operation::CreateStopping:
      return "create_stopExisting";
    case Operation::Start:
      return "start";
  }
  return "?";
}

std::string_view nameOf(Interruption i) {
  switch (i) {
    case Interruption::Cancel:
      return "cancel";
    case Interruption::Delete:
      return "delete";
    case Interruption::Stop:
      return "stop";
    case Interruption::HostFails:
      return "host_fails";
    case Interruption::HostHangs:
      return "host_hangs";
    case Interruption::HostBlips:
      return "host_blips";
    case Interruption::HostRestarts:
      return "host_restarts";
    case Interruption::Sigterm:
      return "sigterm";
    case Interruption::Sigkill:
      return "sigkill";
    case Interruption::SigkillTwice:
      return "sigkill_twice";
  }
  return "?";
}

std::string Case::name() const {
  return std::string(nameOf(start)) + "_" + std::string(nameOf(operation)) + "_" +
         std::string(nameOf(interruption)) + "_at_" + std::to_string(stepIndex) + "_" +
         identifier(step.status) + "_" + identifier(step.name.empty() ? step.stage : step.name);
}

const std::vector<Run>& runs() {
  static const std::vector<Run> all = [] {
    // What a deployment passes before its service starts: with nothing on the drive, the download,
    // the transfer and the runtime image; with the files in place, their checks only. Freeing
    // memory (a redeploy stopping the model that runs) happens within the last of these.
    const std::vector<Step> firstArtifacts = {
        {"queued", "queued"},          {"deploying", "checking"}, {"deploying", "downloading"},
        {"deploying", "transferring"}, {"deploying", "loading"},
    };
    const std::vector<Step> artifactsInPlace = {
        {"queued", "queued"},
        {"deploying", "checking"},
        {"deploying", "downloading"},
    };
    return std::vector<Run>{
        {Start::Nothing, Operation::Create, deploymentSteps(firstArtifacts)},
        {Start::Running, Operation::CreateStopping, stoppingFirst(artifactsInPlace)},
        {Start::Stopped, Operation::Create, deploymentSteps(artifactsInPlace)},
        {Start::Stopped, Operation::Start, startupSteps("starting")},
        {Start::Failed, Operation::Create, deploymentSteps(artifactsInPlace)},
    };
  }();
  return all;
}

std::vector<Case> allCases() {
  std::vector<Case> out;
  for (const auto& run : runs()) {
    for (int i = 0; i < int(run.steps.size()); ++i) {
      for (auto cut : kInterruptions)
        out.push_back({run.start, run.operation, cut, run.steps[i], i});
    }
  }
  return out;
}

std::vector<Case> sliceCases() {
  std::vector<Case> out;
  size_t turn = 0;
  for (const auto& run : runs()) {
    for (int i = 0; i < int(run.steps.size()); ++i) {
      out.push_back({run.start, run.operation, kInterruptions[turn % kInterruptions.size()],
                     run.steps[i], i});
      ++turn;
    }
  }
  return out;
}

}  // namespace dsx::matrix
