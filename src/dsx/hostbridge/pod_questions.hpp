// PodQuestions: the read-only questions that the record list and the device listing ask of the
// pods, shared between requests (SharedAnswers): one call in flight per user, pod and question,
// and an answer used again for Timings::podAnswerFresh, then shown for Timings::podAnswerStale
// more while its successor is fetched. Fifty open screens thus cost the host about what one does,
// and none of them waits for the host while they keep polling. Actions (create, start, the runs)
// ask the host directly: they act on what they read and must read it fresh.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "dsx/hostbridge/device.hpp"
#include "dsx/hostbridge/device_queries.hpp"
#include "dsx/hostbridge/host_client.hpp"
#include "dsx/hostbridge/shared_answers.hpp"
#include "dsx/timings.hpp"

namespace dsx {

class PodQuestions {
 public:
  PodQuestions(HostBridge& host, const Timings& timings);

  WithError<HostServiceResourceUsage> serviceResources(const Context& ctx,
                                                       const std::string& userID,
                                                       const std::string& serial);
  WithError<HostDeviceResources> deviceResources(const Context& ctx, const std::string& userID,
                                                 const std::string& serial);
  WithError<ProcessStatus> processStatus(const Context& ctx, const std::string& userID,
                                         const std::string& serial);
  WithError<ArtifactStatus> modelStatus(const Context& ctx, const std::string& userID,
                                        const std::string& serial);
  Result<std::vector<Device>> devices(const Context& ctx, const std::string& userID);

  // The questions the record list asks about one pod, set going without waiting (its service's
  // resources; with memoryWanted also the device's resources and its process status), so that
  // the answers of many pods cost one host round trip, not one a pod. Each answer comes from
  // the call set going here, even one that has failed by the time it is read.
  struct ListQuestions {
    SharedAnswers<WithError<HostServiceResourceUsage>>::Pending serviceResources;
    std::optional<SharedAnswers<WithError<HostDeviceResources>>::Pending> deviceResources;
    std::optional<SharedAnswers<WithError<ProcessStatus>>::Pending> processStatus;
  };
  ListQuestions askListQuestions(const Context& ctx, const std::string& userID,
                                 const std::string& serial, bool memoryWanted);
  // The answers of askListQuestions (a question not asked there is asked now).
  WithError<HostServiceResourceUsage> serviceResources(const Context& ctx,
                                                       const ListQuestions& asked);
  WithError<HostDeviceResources> deviceResources(const Context& ctx, const ListQuestions& asked,
                                                 const std::string& userID,
                                                 const std::string& serial);
  WithError<ProcessStatus> processStatus(const Context& ctx, const ListQuestions& asked,
                                         const std::string& userID, const std::string& serial);

  // The model-status question of the device listing, set going without waiting, and its answer.
  using ModelStatusAsked = SharedAnswers<WithError<ArtifactStatus>>::Pending;
  ModelStatusAsked askModelStatus(const Context& ctx, const std::string& userID,
                                  const std::string& serial);
  WithError<ArtifactStatus> modelStatus(const Context& ctx, const ModelStatusAsked& asked);

 private:
  HostBridge& host_;
  SharedAnswers<WithError<HostServiceResourceUsage>> serviceResources_;
  SharedAnswers<WithError<HostDeviceResources>> deviceResources_;
  SharedAnswers<WithError<ProcessStatus>> processStatus_;
  SharedAnswers<WithError<ArtifactStatus>> modelStatus_;
  SharedAnswers<Result<std::vector<Device>>> devices_;
};

}  // namespace dsx
