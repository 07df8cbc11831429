// The artifact driver against the simulator, with a manifest of a few small files: an empty pod
// brought to ready in the fixed order (the order of the steps' bands), a pod whose models are in
// place, the cache profile match, and deployments waiting for each other's artifact work.
#include <future>
#include <mutex>

#include "artifacts_fixture.hpp"
#include "dsx/artifacts/artifact_driver.hpp"
#include "dsx/catalog/cache_directory.hpp"
#include "dsx/catalog/runtime_image.hpp"
#include "sim/drive.hpp"

namespace dsx::artifacts_test {
namespace {

constexpr std::string_view kPodRoot = "/hbxapp/agent/models";

// Which step a snapshot comes from, in the order the steps run.
enum Step { ModelDownload, Transfer, Image, Cache };
Step stepOf(const ArtifactProgress& p) {
  if (p.Phase == "preparing_cache" || p.Phase == "restoring_cache") return Cache;
  if (p.Message == "向算力舱传输已校验的模型权重") return Transfer;
  if (!p.Files.empty() && p.Files[0].Role == "runtime-image") return Image;
  return ModelDownload;
}

class ArtifactDriverTest : public ArtifactsTest {
 protected:
  void SetUp() override {
    small = smallManifest();
    manifest = &small;
    env = testing::validCacheEnv();  // a release built for 8 sequences of 65000 tokens
    timings.jobPoll = 20ms;
  }
  void startWith(const std::vector<std::string>& podHolds = {}) {
    sim::Scenario s = sim::testScenario();
    auto files = modelArtifacts("modelscope", small);
    ASSERT_TRUE(files);
    for (const auto& [role, list] : files->Files) {
      for (const auto& f : list) {
        if (std::find(podHolds.begin(), podHolds.end(), role + "/" + f.Name) != podHolds.end())
          s.Users[0].Pods[0].Store.Files[role + "/" + f.Name] = {f.Size, f.SHA256};
      }
    }
    startWorld(std::move(s), 200);
  }
  Result<ArtifactStatus> drive(const Context& ctx, const ProgressSink& to, int64_t maxNumSeqs = 8,
                               int64_t contextLength = 65000,
                               std::string_view provider = "modelscope") {
    return prepareArtifactsForSettingsWithFileProgress(*deps, token, "r1", ctx, "T1", "demo", to,
                                                       maxNumSeqs, contextLength, provider);
  }
  json::Value pod() const {
    json::Value state = sim->world().state();
    for (const auto& p : state["users"][0]["pods"]) {
      if (p["serialNumber"] == "T1") return p;
    }
    return nullptr;
  }
  bool tokenFree() {
    auto [ctx, cancel] = Context::withTimeout(Context(), 2s);
    bool free = token.acquire(ctx).has_value();
    if (free) token.release();
    cancel();
    return free;
  }

  runtimeModelManifest small;
  Token token;
};

TEST_F(ArtifactDriverTest, AnEmptyPodGetsModelsImageAndCacheInOrder) {
  startWith();
  auto got = drive(Context(), sink());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(got->Ready);
  EXPECT_EQ(got->Root, kPodRoot);
  EXPECT_TRUE(tokenFree());

  // The files went onto the drive and from there into the pod's store.
  auto files = modelArtifacts("modelscope", small);
  auto store = pod()["store"]["files"];
  for (const auto& [role, list] : files->Files) {
    for (const auto& f : list) {
      EXPECT_EQ(sim::Drive::fileSize(drivePath(role, f.Name)), f.Size) << role << "/" << f.Name;
      EXPECT_EQ(store[role + "/" + f.Name]["size"], f.Size) << role << "/" << f.Name;
    }
  }
  auto images = pod()["images"];
  auto image = runtimeImageDescriptor(testing::fakeEnv(env));
  EXPECT_NE(std::find(images.begin(), images.end(), image.Image), images.end());
  EXPECT_EQ(pod()["cacheFingerprint"], testing::kValidCacheFingerprint);

  // Drive download, transfer, image, cache: each present, none out of turn.
  ASSERT_FALSE(seen.empty());
  bool present[4] = {};
  for (size_t i = 0; i < seen.size(); ++i) {
    present[stepOf(seen[i])] = true;
    if (i > 0) {
      EXPECT_LE(stepOf(seen[i - 1]), stepOf(seen[i])) << i;
    }
  }
  for (bool p : present)
    EXPECT_TRUE(p);
  auto lastTransfer = std::find_if(seen.rbegin(), seen.rend(),
                                   [](const ArtifactProgress& p) { return stepOf(p) == Transfer; });
  EXPECT_EQ(lastTransfer->Phase, "transferring");
  EXPECT_EQ(lastTransfer->CurrentBytes, files->TotalSize);
  EXPECT_EQ(lastTransfer->TotalBytes, files->TotalSize);
  EXPECT_EQ(lastTransfer->Progress, 100);
  EXPECT_EQ(lastTransfer->TotalFiles, 5);
  EXPECT_EQ(lastTransfer->CurrentFileIndex, 5);
  EXPECT_EQ(lastTransfer->CurrentFile, "config.json");
  EXPECT_EQ(seen.back().Message, "预热 CUDA 缓存已恢复到算力舱");
}

TEST_F(ArtifactDriverTest, APodWithItsModelsStillGetsImageAndCacheButNoDownloadOrTransfer) {
  startWith({"target/t1.bin", "target/t2.bin", "target/config.json", "draft/d1.bin",
             "draft/config.json"});
  auto got = drive(Context(), sink(), 8, 65000, " HuggingFace ");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Root, kPodRoot);
  EXPECT_FALSE(sim::Drive::fileSize(drivePath("target", "t1.bin")));  // nothing downloaded
  EXPECT_EQ(received("POST", "/devices/T1/artifacts/upload"), 0u);
  EXPECT_GE(received("POST", "/devices/T1/images/load"), 1u);
  EXPECT_EQ(received("POST", "/devices/T1/cache/restore"), 1u);
  EXPECT_EQ(pod()["cacheFingerprint"], testing::kValidCacheFingerprint);
  for (const auto& p : seen)
    EXPECT_NE(stepOf(p), Transfer);

  // The release was built for 8 sequences: a deployment of 4 skips the cache without a word.
  seen.clear();
  auto four = drive(Context(), sink(), 4, 65000);
  ASSERT_TRUE(four) << four.error().text();
  EXPECT_EQ(received("POST", "/devices/T1/cache/restore"), 1u);
  for (const auto& p : seen)
    EXPECT_NE(stepOf(p), Cache);
}

TEST_F(ArtifactDriverTest, AnUnknownProviderFailsAfterTheTokenWithoutAnyHostCall) {
  startWith();
  auto got = drive(Context(), sink(), 8, 65000, "civitai");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "modelProvider must be huggingface or modelscope");
  EXPECT_TRUE(sim->requests().entries().empty());
  EXPECT_TRUE(tokenFree());
}

TEST(ArtifactCacheProfile, MatchesOnlyTheSettingsItWasBuiltFor) {
  struct Case {
    int64_t profileLen, profileTokens, profileSeqs;
    std::string rope;
    int64_t seqs, len;
    bool matches;
  } cases[] = {
      {262144, 16384, 1, "checkpoint-default", 1, 262144, true},
      {262144, 16384, 1, "checkpoint-default", 1, 262145, false},  // another length
      {262145, 16384, 1, "checkpoint-default", 1, 262145, false},  // above: 4096 and yarn
      {262145, 4096, 1, "yarn", 1, 262145, true},
      {262144, 4096, 1, "yarn", 1, 262144, false},
      {65000, 16384, 2, "checkpoint-default", 4, 65000, false},  // built for 2 sequences
      {65000, 16384, 2, "checkpoint-default", 2, 65000, true},
  };
  for (const auto& c : cases) {
    runtimeCacheProfile p;
    p.MaxModelLen = c.profileLen;
    p.MaxNumBatchedTokens = c.profileTokens;
    p.MaxNumSeqs = c.profileSeqs;
    p.RopeMode = c.rope;
    EXPECT_EQ(runtimeCacheMatchesSettings(p, c.seqs, c.len), c.matches)
        << c.profileLen << "/" << c.profileTokens << "/" << c.profileSeqs << "/" << c.rope
        << " for K=" << c.seqs << " L=" << c.len;
  }
}

TEST(ArtifactTransferProgress, OneReportAsASnapshot) {
  TransferReport r{.done = int64_t{512} << 20,
                   .total = int64_t{1} << 30,
                   .position = 4,
                   .count = 5,
                   .file = "d1.bin",
                   .sent = 250,
                   .toSend = 1000};
  // Nothing moving yet: no speed and no time left.
  EXPECT_EQ(json::encode(json::toJSON(modelTransferProgress(r, 0))),
            R"({"totalFiles":5,"currentFile":"d1.bin","currentFileIndex":4,"progress":50,)"
            R"("phase":"transferring","currentBytes":536870912,"totalBytes":1073741824,)"
            R"("message":"向算力舱传输已校验的模型权重"})");
  // The time left is for the bytes still to send, rounded up; none once all are sent.
  auto moving = modelTransferProgress(r, 100);
  EXPECT_EQ(moving.SpeedBytesPerSecond, 100);
  EXPECT_EQ(moving.ETASeconds, 8);
  r.sent = r.toSend;
  EXPECT_EQ(modelTransferProgress(r, 100).ETASeconds, 0);
  r.done = 7;
  r.total = 5;
  EXPECT_EQ(modelTransferProgress(r, 0).Progress, 100);  // a long last file
}

// Snapshots one driver hands its sink, from the driver's own thread.
struct Recorder {
  std::mutex mu;
  std::vector<ArtifactProgress> seen;
  std::optional<std::chrono::steady_clock::time_point> turnTaken;
  ProgressSink sink() {
    return [this](ArtifactProgress p) {
      std::lock_guard lock(mu);
      if (p.Message == "检查模型缓存与固定运行镜像") turnTaken = std::chrono::steady_clock::now();
      seen.push_back(std::move(p));
    };
  }
};

TEST_F(ArtifactDriverTest, ASecondDeploymentWaitsForTheFirstAndCanBeCancelledWhileItWaits) {
  startWith();
  // The first deployment's first host call does not answer until the faults are cleared.
  ASSERT_TRUE(sim->faults().add({.Method = "POST",
                                 .Path = "/model-host/v1/devices/T1/artifacts/status",
                                 .Hang = true,
                                 .Times = 1}));
  Recorder first, cancelled, second;
  auto a = std::async(std::launch::async, [&] { return drive(Context(), first.sink()); });
  ASSERT_TRUE(eventuallyReceived("POST", "/devices/T1/artifacts/status"));

  auto [waitCtx, cancel] = Context::withCancel(Context());
  auto b =
      std::async(std::launch::async, [&, ctx = waitCtx] { return drive(ctx, cancelled.sink()); });
  auto c = std::async(std::launch::async, [&] { return drive(Context(), second.sink()); });
  EXPECT_EQ(b.wait_for(300ms), std::future_status::timeout);
  cancel();
  ASSERT_EQ(b.wait_for(5s), std::future_status::ready);
  auto bGot = b.get();
  ASSERT_FALSE(bGot);
  EXPECT_TRUE(bGot.error().isCanceled()) << bGot.error().text();
  EXPECT_EQ(received("POST", "/devices/T1/artifacts/status"), 1u);  // only the first's

  // While they wait, both say so and nothing else; the first, which never waited, did not.
  for (Recorder* waiting : {&cancelled, &second}) {
    std::lock_guard lock(waiting->mu);
    ASSERT_EQ(waiting->seen.size(), 1u);
    EXPECT_EQ(waiting->seen[0].Phase, "artifact_turn");
    EXPECT_EQ(waiting->seen[0].Message, "等待其他部署完成模型传输");
  }
  {
    std::lock_guard lock(first.mu);
    for (const auto& p : first.seen)
      EXPECT_NE(p.Phase, "artifact_turn");
  }

  // The first deployment goes on (or fails), then the second runs: not before this moment.
  const auto firstReleased = std::chrono::steady_clock::now();
  sim->faults().clear();
  (void)a.get();
  auto cGot = c.get();
  ASSERT_TRUE(cGot) << cGot.error().text();
  {
    // Its turn came only once the first could end, and it said so before its own steps.
    std::lock_guard lock(second.mu);
    ASSERT_GE(second.seen.size(), 3u);
    EXPECT_EQ(second.seen[1].Phase, "artifact_turn");
    EXPECT_EQ(second.seen[1].Message, "检查模型缓存与固定运行镜像");
    ASSERT_TRUE(second.turnTaken);
    EXPECT_GE(*second.turnTaken, firstReleased);
  }
  EXPECT_TRUE(tokenFree());
}

}  // namespace
}  // namespace dsx::artifacts_test
