#include "dsx/records/interruption.hpp"

namespace dsx {

AfterRestart takeUpAfterRestart(DeploymentRecord& r) {
  if (!statusBlocksDeployment(r.Status)) return AfterRestart::NotUnderWay;
  if (r.Resumes >= kMaxResumes) {
    appendDeploymentLogText(r, kResumesExhaustedLog);
    markInterrupted(r);
    return AfterRestart::Interrupted;
  }
  ++r.Resumes;
  // The run walks its steps again from the first, each finding what is done: the record says so
  // from now on, not the step it was cut short in (whose stage would hold the run's own back).
  if (r.Status == kStatusDeploying) r.Stage = kStageChecking;
  if (r.Status == kStatusStarting) r.Stage = kStageStarting;
  r.Message = r.Status == kStatusStarting ? kStartResumedLog : kDeployResumedLog;
  r.PhaseProgress = 0;
  clearFileFigures(r);
  appendDeploymentLogText(r, r.Message);
  return AfterRestart::Resumed;
}

bool markInterrupted(DeploymentRecord& r) {
  if (!statusBlocksDeployment(r.Status)) return false;
  if (r.Status == kStatusStarting) {
    r.Status = kStatusStopped;
    r.Stage = kStageStopped;
    r.Message = kMessageStartInterrupted;
    r.Error = kStartInterruptedError;
    r.MemoryUsageBytes = 0;
  } else {
    r.Status = kStatusFailed;
    r.Stage = kStageFailed;
    r.Message = kMessageDeployInterrupted;
    r.Error = kDeployInterruptedError;
  }
  r.Accessible = false;
  markFinished(r);
  appendDeploymentLog(r);
  return true;
}

}  // namespace dsx
