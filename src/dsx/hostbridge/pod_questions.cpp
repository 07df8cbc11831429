#include "dsx/hostbridge/pod_questions.hpp"

namespace dsx {

namespace {

// '\n' occurs in neither a user id nor a serial number.
std::string podKey(const std::string& userID, const std::string& serial) {
  return userID + '\n' + serial;
}

}  // namespace

PodQuestions::PodQuestions(HostBridge& host, const Timings& timings)
    : host_(host),
      serviceResources_(timings.podAnswerFresh),
      deviceResources_(timings.podAnswerFresh),
      processStatus_(timings.podAnswerFresh),
      modelStatus_(timings.podAnswerFresh),
      devices_(timings.podAnswerFresh) {}

// Each call owns copies of what it uses: it may outlive the request that started it.

WithError<HostServiceResourceUsage> PodQuestions::serviceResources(const Context& ctx,
                                                                   const std::string& userID,
                                                                   const std::string& serial) {
  return serviceResources_.get(ctx, podKey(userID, serial),
                               [&host = host_, userID, serial](const Context& c) {
                                 return fetchServiceResources(host, c, userID, serial);
                               });
}

WithError<HostDeviceResources> PodQuestions::deviceResources(const Context& ctx,
                                                             const std::string& userID,
                                                             const std::string& serial) {
  return deviceResources_.get(ctx, podKey(userID, serial),
                              [&host = host_, userID, serial](const Context& c) {
                                return fetchDeviceResources(host, c, userID, serial);
                              });
}

WithError<ProcessStatus> PodQuestions::processStatus(const Context& ctx, const std::string& userID,
                                                     const std::string& serial) {
  return processStatus_.get(ctx, podKey(userID, serial),
                            [&host = host_, userID, serial](const Context& c) {
                              return fetchProcessStatus(host, c, userID, serial);
                            });
}

WithError<ArtifactStatus> PodQuestions::modelStatus(const Context& ctx, const std::string& userID,
                                                    const std::string& serial) {
  return modelStatus_.get(ctx, podKey(userID, serial),
                          [&host = host_, userID, serial](const Context& c) {
                            return fetchModelStatus(host, c, userID, serial);
                          });
}

Result<std::vector<Device>> PodQuestions::devices(const Context& ctx, const std::string& userID) {
  return devices_.get(ctx, userID, [&host = host_, userID](const Context& c) {
    return fetchDevices(host, c, userID);
  });
}

}  // namespace dsx
