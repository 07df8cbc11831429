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
  appendDeploymentLogText(r, r.Status == kStatusStarting ? kStartResumedLog : kDeployResumedLog);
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
