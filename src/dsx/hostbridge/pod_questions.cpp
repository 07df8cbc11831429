/*
 * Answers questions about pods by sending each one through the SharedAnswers member for its kind
 * of answer, so that equal keys in different members never mix. The direct methods wait inside
 * get(); the ask methods only start or join calls and return Pending values, which the overloads
 * taking them later turn into answers. Both ways use the same member and the same key, so a direct
 * request and a split one can share a call. Running calls hold a reference to the host bridge,
 * which therefore has to outlive this object.
 */
#include "dsx/hostbridge/pod_questions.hpp"

namespace dsx {

namespace {

// '\n' occurs in neither a user id nor a serial number.
std::string podKey(const std::string& userID, const std::string& serial) {
  // User "u1" with serial "23" gives "u1\n23", and user "u12" with serial "3" gives "u12\n3".
  // Joined without a separator both would be "u123", and one user would be shown the answer for
  // the other's pod.
  return userID + '\n' + serial;
}

// The call that asks one question of one pod. It owns copies of what it uses: it may outlive
// the request that started it.
template <class Fetch>
auto podCall(HostBridge& host, const std::string& userID, const std::string& serial, Fetch fetch) {
  // Only the host is captured by reference. The context c is handed in when the call runs,
  // normally the call's own and not the requester's, so one request giving up does not end the
  // fetch for the others.
  return
      [&host, fetch, userID, serial](const Context& c) { return fetch(host, c, userID, serial); };
}

// One question of one pod through its shared answers.
template <class A, class Fetch>
A askPod(SharedAnswers<A>& answers, HostBridge& host, const Context& ctx, const std::string& userID,
         const std::string& serial, Fetch fetch) {
  return answers.get(ctx, podKey(userID, serial), podCall(host, userID, serial, fetch));
}

}  // namespace

PodQuestions::PodQuestions(HostBridge& host, const Timings& timings)
    : host_(host),
      serviceResources_(timings.podAnswerFresh, timings.podAnswerStale),
      deviceResources_(timings.podAnswerFresh, timings.podAnswerStale),
      processStatus_(timings.podAnswerFresh, timings.podAnswerStale),
      modelStatus_(timings.podAnswerFresh, timings.podAnswerStale),
      devices_(timings.podAnswerFresh, timings.podAnswerStale) {}

WithError<HostServiceResourceUsage> PodQuestions::serviceResources(const Context& ctx,
                                                                   const std::string& userID,
                                                                   const std::string& serial) {
  return askPod(serviceResources_, host_, ctx, userID, serial, fetchServiceResources);
}

WithError<HostDeviceResources> PodQuestions::deviceResources(const Context& ctx,
                                                             const std::string& userID,
                                                             const std::string& serial) {
  return askPod(deviceResources_, host_, ctx, userID, serial, fetchDeviceResources);
}

WithError<ProcessStatus> PodQuestions::processStatus(const Context& ctx, const std::string& userID,
                                                     const std::string& serial) {
  return askPod(processStatus_, host_, ctx, userID, serial, fetchProcessStatus);
}

WithError<ArtifactStatus> PodQuestions::modelStatus(const Context& ctx, const std::string& userID,
                                                    const std::string& serial) {
  return askPod(modelStatus_, host_, ctx, userID, serial, fetchModelStatus);
}

Result<std::vector<Device>> PodQuestions::devices(const Context& ctx, const std::string& userID) {
  // The device list belongs to the user and not to one pod, so the key is the user id alone and
  // podCall, which passes a serial, does not fit. The capture binds the bridge itself and copies
  // the id, for the same lifetime reason as there.
  return devices_.get(ctx, userID, [&host = host_, userID](const Context& c) {
    return fetchDevices(host, c, userID);
  });
}

PodQuestions::ListQuestions PodQuestions::askListQuestions(const Context& ctx,
                                                           const std::string& userID,
                                                           const std::string& serial,
                                                           bool memoryWanted) {
  // One key serves the three members below, since each keeps its own map.
  const std::string key = podKey(userID, serial);
  ListQuestions asked{.serviceResources = serviceResources_.ask(
                          ctx, key, podCall(host_, userID, serial, fetchServiceResources)),
                      .deviceResources = std::nullopt,
                      .processStatus = std::nullopt};
  // The two optional questions stay empty here, which the overloads below read as "not asked yet".
  if (!memoryWanted) return asked;
  asked.deviceResources =
      deviceResources_.ask(ctx, key, podCall(host_, userID, serial, fetchDeviceResources));
  asked.processStatus =
      processStatus_.ask(ctx, key, podCall(host_, userID, serial, fetchProcessStatus));
  return asked;
}

WithError<HostServiceResourceUsage> PodQuestions::serviceResources(const Context& ctx,
                                                                   const ListQuestions& asked) {
  // asked has to come from this same object: a waiter that gives up is removed from this member's
  // flights, and its call is cancelled in this member's task group.
  return serviceResources_.answer(ctx, asked.serviceResources);
}

WithError<HostDeviceResources> PodQuestions::deviceResources(const Context& ctx,
                                                             const ListQuestions& asked,
                                                             const std::string& userID,
                                                             const std::string& serial) {
  // Without a Pending this falls back to the direct question, which may wait a full host round
  // trip at this point.
  if (asked.deviceResources) return deviceResources_.answer(ctx, *asked.deviceResources);
  return deviceResources(ctx, userID, serial);
}

WithError<ProcessStatus> PodQuestions::processStatus(const Context& ctx, const ListQuestions& asked,
                                                     const std::string& userID,
                                                     const std::string& serial) {
  if (asked.processStatus) return processStatus_.answer(ctx, *asked.processStatus);
  return processStatus(ctx, userID, serial);
}

PodQuestions::ModelStatusAsked PodQuestions::askModelStatus(const Context& ctx,
                                                            const std::string& userID,
                                                            const std::string& serial) {
  return modelStatus_.ask(ctx, podKey(userID, serial),
                          podCall(host_, userID, serial, fetchModelStatus));
}

WithError<ArtifactStatus> PodQuestions::modelStatus(const Context& ctx,
                                                    const ModelStatusAsked& asked) {
  return modelStatus_.answer(ctx, asked);
}

}  // namespace dsx
