#include "dsx/artifacts/artifact_driver.hpp"

#include "core/strings.hpp"
#include "dsx/artifacts/device_models.hpp"
#include "dsx/artifacts/network_models.hpp"
#include "dsx/artifacts/runtime_cache_step.hpp"
#include "dsx/artifacts/runtime_image_step.hpp"
#include "dsx/artifacts/stall_watch.hpp"
#include "dsx/artifacts/transfer_rate.hpp"
#include "dsx/catalog/cache_directory.hpp"
#include "dsx/catalog/model_artifacts.hpp"
#include "dsx/catalog/runtime_cache.hpp"
#include "dsx/catalog/runtime_image.hpp"
#include "dsx/hostbridge/device_queries.hpp"

namespace dsx {

namespace {

// Holds the artifact token from a successful acquire until it goes out of scope.
class HeldToken {
 public:
  // Construct only after the token has been acquired: the destructor releases it unconditionally.
  // Copying is deleted because a second copy would release the same token twice.
  explicit HeldToken(Token& token) : token_(token) {}
  ~HeldToken() { token_.release(); }
  HeldToken(const HeldToken&) = delete;
  HeldToken& operator=(const HeldToken&) = delete;

 private:
  Token& token_;
};

}  // namespace

ArtifactProgress modelTransferProgress(const TransferReport& report, int64_t speed) {
  ArtifactProgress p;
  p.Phase = kPhaseTransferring;
  p.Message = kModelTransferMessage;
  p.Progress = percentOf(report.done, report.total);
  p.CurrentBytes = report.done;
  p.TotalBytes = report.total;
  p.CurrentFile = report.file;
  p.CurrentFileIndex = report.position;
  p.TotalFiles = report.count;
  if (speed > 0) {
    // The time left counts only bytes this step streams, while the percentage counts all model
    // files. With 1000 bytes in total, 600 already in the pod and 100 of the remaining 400 sent,
    // done is 700, so Progress is 70, but left is 300.
    const int64_t left = report.toSend - report.sent;
    p.SpeedBytesPerSecond = speed;
    // Rounds up, so a transfer with bytes left never shows 0 seconds: 300 bytes at 70 per second
    // give 4 with remainder 20, hence 5. The enclosing check on speed keeps this division from
    // dividing by zero.
    p.ETASeconds = left > 0 ? left / speed + (left % speed != 0 ? 1 : 0) : 0;
  }
  return p;
}

ArtifactProgress artifactTurnProgress(std::string_view message) {
  ArtifactProgress p;
  p.Phase = kPhaseArtifactTurn;
  p.Message = message;
  return p;
}

namespace {

// Takes the token; when another deployment holds it, tells the sink so while waiting, and again
// once the turn has come.
Status takeArtifactTurn(Token& token, std::string_view runID, const Context& ctx,
                        const ProgressSink& sink) {
  if (token.tryAcquire(runID)) return {};
  report(sink, artifactTurnProgress(kArtifactTurnWaiting));
  if (auto st = token.acquire(ctx, runID); !st) return st;
  report(sink, artifactTurnProgress(kArtifactTurnTaken));
  return {};
}

}  // namespace

namespace {

// What the pod's store holds of the provider's files (step 2), with the provider and its files.
struct PodStore {
  std::string provider;
  ModelArtifacts files;
  ArtifactStatus status;
};

Result<PodStore> askPodStore(const ArtifactDeps& deps, const Context& ctx, std::string_view serial,
                             std::string_view userID, std::string_view modelProvider) {
  auto provider = normalizeModelProvider(modelProvider);
  if (!provider) return fail(provider.error());
  auto files = deps.modelFiles(*provider);
  if (!files) return fail(files.error());
  auto status = riding(deps, ctx, kActionPodCheck, [&] {
    return fetchDeviceModelStatus(deps.host, ctx, userID, serial, files->Files, false);
  });
  if (!status.ok()) return fail(*status.error);
  return PodStore{std::string(*provider), std::move(*files), std::move(status.value)};
}

}  // namespace

Result<ArtifactStatus> checkArtifactsInPlace(const ArtifactDeps& deps, const Context& ctx,
                                             std::string_view serial, std::string_view userID,
                                             std::string_view modelProvider) {
  auto store = askPodStore(deps, ctx, serial, userID, modelProvider);
  if (!store) return fail(store.error());
  return std::move(store->status);
}

Result<ArtifactStatus> prepareArtifactsForSettingsWithFileProgress(
    const ArtifactDeps& deps, Token& artifactToken, std::string_view runID, const Context& ctx,
    std::string_view serial, std::string_view userID, const ProgressSink& sink, int64_t maxNumSeqs,
    int64_t contextLength, std::string_view modelProvider) {
  if (auto st = takeArtifactTurn(artifactToken, runID, ctx, sink); !st) return fail(st.error());
  HeldToken held(artifactToken);

  auto store = askPodStore(deps, ctx, serial, userID, modelProvider);
  if (!store) return fail(store.error());
  const std::string& provider = store->provider;
  const ModelArtifacts& files = store->files;
  ArtifactStatus& status = store->status;
  const bool modelsReady = status.Ready;
  if (!modelsReady && deps.steps) {
    deps.steps->plan(kStepTransfer, bytesThePodLacks(files.Files, status.Missing));
  }

  std::string driveRoot;
  if (!modelsReady) {
    auto downloaded = timedStep(deps.steps, kStepDownload, ctx, [&] {
      return prepareNetworkModelsWithProgress(deps, ctx, userID, provider, sink);
    });
    if (!downloaded) return fail(downloaded.error());
    driveRoot = std::move(downloaded->Root);
  }

  RuntimeImageDescriptor image = runtimeImageDescriptor(deps.env);
  auto release = loadRuntimeCacheRelease(deps.env);
  if (!release) return fail(release.error());
  if (*release) {
    if (auto st = validateRuntimeCacheRelease(**release, image); !st) return fail(st.error());
  }

  if (!modelsReady) {
    TransferProgress adapter;
    TransferRate rate(deps.timings.speedWindow);
    StallWatch stall(deps.timings.transferStall, kWaitingForTransfer);
    if (sink) {
      adapter = [&sink, &rate, &stall](const TransferReport& r) {
        const auto now = SteadyClock::now();
        rate.add(now, r.sent);
        sink(stall.look(modelTransferProgress(r, rate.bytesPerSecond()), now));
      };
    }
    auto transferred = timedStep(deps.steps, kStepTransfer, ctx, [&] {
      return prepareDeviceModels(deps, ctx, serial, userID, provider, driveRoot, adapter);
    });
    if (!transferred) return fail(transferred.error());
    status = std::move(*transferred);
  }

  if (auto loaded = timedStep(
          deps.steps, kStepImage, ctx,
          [&] { return prepareRuntimeImageWithProgress(deps, ctx, serial, userID, sink, image); });
      !loaded) {
    return fail(loaded.error());
  }

  if (*release && runtimeCacheMatchesSettings((*release)->Profile, maxNumSeqs, contextLength)) {
    if (auto st = timedStep(deps.steps, kStepCache, ctx,
                            [&] {
                              return prepareRuntimeCacheWithProgress(
                                  deps, ctx, serial, userID, sink, (*release)->Descriptor, image);
                            });
        !st) {
      return fail(st.error());
    }
  }

  if (!status.Ready || isBlank(status.Root)) {
    return fail(std::string(kNoModelStoreRoot));
  }
  return std::move(status);
}

}  // namespace dsx
