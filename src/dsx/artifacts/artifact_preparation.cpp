/*
 * Maps starting, polling and cancelling a download job onto one host request each, all sent
 * through hostJobCall with the accepted status codes and the label used in error texts. Nothing is
 * remembered between calls: the caller takes the job id from the answer to the start request and
 * passes it to the other two. All three decode the same response type, so a caller can treat any
 * answer as the job's latest state.
 */
#include "dsx/artifacts/artifact_preparation.hpp"

#include "dsx/catalog/build_constants.hpp"
#include "dsx/hostbridge/host_job_call.hpp"

namespace dsx {

namespace {

// Only the job id is escaped. rest is appended as it stands, so its slash still separates
// segments: "/cancel" yields /artifacts/prepare/<job>/cancel.
std::string preparationJobPath(std::string_view job, std::string_view rest = {}) {
  return "/artifacts/prepare/" + escapePathSegment(job) + std::string(rest);
}

}  // namespace

std::string artifactNamespace() {
  // Appended rather than `std::string(...) + "..."`: g++ 12 at -O2 sees a false out-of-bounds
  // copy in the latter once it is inlined into a larger unit.
  std::string ns(build::kPackageID);
  ns += "/models";
  return ns;
}

Result<ArtifactPrepareResponse> requestArtifactPreparation(HostBridge& host, const Context& ctx,
                                                           std::string_view userID,
                                                           std::string_view artifactNamespace,
                                                           std::string_view storagePath,
                                                           const ArtifactMap& artifacts,
                                                           bool verify) {
  // The parameter artifactNamespace hides the function of that name here, so the request carries
  // what the caller passed. The views are copied into strings the request owns.
  ArtifactPrepareRequest req{.Namespace = std::string(artifactNamespace),
                             .StoragePath = std::string(storagePath),
                             .Artifacts = artifacts,
                             .VerifySHA256 = verify};
  // 202 is accepted beside 200 because in HTTP it means the work was taken on but needn't be
  // finished; the body is decoded the same way for both.
  return hostJobCall<ArtifactPrepareResponse>(host, ctx, "POST", "/artifacts/prepare",
                                              json::toJSON(req), userID, {200, 202},
                                              "artifact preparation host");
}

Result<ArtifactPrepareResponse> fetchArtifactPreparation(HostBridge& host, const Context& ctx,
                                                         std::string_view userID,
                                                         std::string_view job) {
  return hostJobCall<ArtifactPrepareResponse>(host, ctx, "GET", preparationJobPath(job),
                                              std::nullopt, userID, {200},
                                              "artifact preparation status host");
}

Result<ArtifactPrepareResponse> postArtifactPreparationCancel(HostBridge& host, const Context& ctx,
                                                              std::string_view userID,
                                                              std::string_view job) {
  // The answer is the job's response, not a bare acknowledgement; a caller that only wants the job
  // stopped can discard it.
  return hostJobCall<ArtifactPrepareResponse>(host, ctx, "POST", preparationJobPath(job, "/cancel"),
                                              std::nullopt, userID, {200},
                                              "artifact preparation cancel host");
}

}  // namespace dsx
