// The fit check the model-store screens make before a deployment: the same pod lookup and the same
// assessment, with the same memory coming back, as the create that follows it.
#include "dsx/deployments/create_request.hpp"
#include "dsx/deployments/deployments.hpp"
#include "dsx/memory/fetch_assessment.hpp"

namespace dsx {

Result<memoryAssessment> Deployments::requirements(const Context& ctx, const std::string& userID,
                                                   const std::string& serialNumber,
                                                   int64_t contextLength) {
  auto pods = resolveDeploymentDevices(runs_.deps().host(), devices_, ctx, userID, {serialNumber});
  if (!pods) return fail(pods.error().error);
  return fetchMemoryAssessment(runs_.deps().host(), ctx, userID, serialNumber, contextLength,
                               releasing(userID, serialNumber));
}

}  // namespace dsx
