// The pre-warmed cache: its download answers as snapshots, case by case, and the whole step
// against the simulator (restored, then found in place), with the host's refusals.
#include <gtest/gtest.h>

#include "artifacts_fixture.hpp"
#include "dsx/artifacts/runtime_cache_step.hpp"
#include "dsx/catalog/runtime_cache.hpp"
#include "dsx/catalog/runtime_image.hpp"

namespace dsx::artifacts_test {
namespace {

// Tests the cache step at two levels. First, single host answers are parsed, mapped by
// runtimeCacheProgress() and compared as encoded JSON, with no simulator involved. Then the whole
// step runs against the simulator, where the archive goes to the drive and from there into pod T1,
// and the reports in seen are checked along with the state of drive and pod. The table's archive
// has 1000 bytes, so one percent is 10 bytes.
RuntimeCacheDescriptor cacheArchive() {
  return RuntimeCacheDescriptor{.Name = "cache.tar.zst", .Size = 1000};
}

// The check is an EXPECT because ASSERT returns without a value and cannot stand in a function
// that returns one. v is tested before it is dereferenced, so unreadable text fails the case and
// yields a default answer.
ArtifactPrepareResponse answerFrom(const std::string& text) {
  ArtifactPrepareResponse a;
  auto v = json::parse(text);
  EXPECT_TRUE(v && json::fromJSON(*v, a, json::Mode::Strict)) << text;
  return a;
}

// The overall percentage and that of the file entry part ways once the archive is verified: the
// entry stays at 100 while the snapshot goes back to 0, as the restore counts afresh. File counts
// do not end the download: a queued job with 2 of 2 files completed still maps to
// "preparing_cache".
TEST(RuntimeCacheProgress, DownloadAnswers) {
  const std::string file = R"("role":"runtime-cache","name":"cache.tar.zst")";
  struct Case {
    std::string answer;
    // Compared as text, so the order of the keys counts too. Some fields are left out when zero or
    // empty: the failed job has no currentBytes or currentFile, yet its progress of 0 is written.
    std::string snapshot;
  } cases[] = {
      // Bytes from the percentage; the host's percentage stays; a status line of its own.
      {R"({"jobId":"j","status":"running","phase":"downloading","progress":40})",
       R"({"totalFiles":1,"currentFile":"cache.tar.zst","currentFileIndex":1,"progress":40,)"
       R"("phase":"preparing_cache","currentBytes":400,"totalBytes":1000,)"
       R"("message":"下载并校验预热 CUDA 缓存到网盘","files":[{)" +
           file +
           R"(,"status":"downloading","downloadedBytes":400,"totalBytes":1000,"progress":40}]})"},
      // Verifying keeps the host's line; bytes never decide the percentage.
      {R"({"jobId":"j","status":"running","phase":"verifying","progress":10,"currentBytes":900,"message":"checking digest"})",
       R"({"totalFiles":1,"currentFile":"cache.tar.zst","currentFileIndex":1,"progress":10,)"
       R"("phase":"preparing_cache","currentBytes":900,"totalBytes":1000,)"
       R"("message":"checking digest","files":[{)" +
           file +
           R"(,"status":"downloading","downloadedBytes":900,"totalBytes":1000,"progress":10}]})"},
      // Completed in any letter case before the job has ended: the restore comes next.
      {R"({"jobId":"j","status":"running","phase":" Completed ","progress":100})",
       R"({"totalFiles":1,"currentFile":"cache.tar.zst","currentFileIndex":1,"progress":0,)"
       R"("phase":"restoring_cache","message":"预热 CUDA 缓存归档已校验，准备恢复到算力舱","files":[{)" +
           file +
           R"(,"status":"downloading","downloadedBytes":1000,"totalBytes":1000,"progress":100}]})"},
      // No phase: the status decides; an ended job names no current file.
      {R"({"jobId":"j","status":"succeeded","progress":100})",
       R"({"totalFiles":1,"progress":0,"phase":"restoring_cache",)"
       R"("message":"预热 CUDA 缓存归档已校验，准备恢复到算力舱","files":[{)" +
           file +
           R"(,"status":"completed","downloadedBytes":1000,"totalBytes":1000,"progress":100}]})"},
      {R"({"jobId":"j","status":"failed","progress":0,"error":"disk full"})",
       R"({"totalFiles":1,"progress":0,"phase":"failed","totalBytes":1000,"files":[{)" + file +
           R"(,"status":"failed","downloadedBytes":0,"totalBytes":1000,"progress":0}]})"},
      // The host's own entries all become the cache's, whatever role they carried; two files
      // stay two.
      {R"({"jobId":"j","status":"queued","totalFiles":2,"completedFiles":2,"files":[)"
       R"({"role":"target","name":"x","status":"queued","downloadedBytes":0,"totalBytes":5,"progress":0}]})",
       R"({"totalFiles":2,"completedFiles":2,"currentFile":"cache.tar.zst","currentFileIndex":1,)"
       R"("progress":0,"phase":"preparing_cache","totalBytes":1000,)"
       R"("message":"下载并校验预热 CUDA 缓存到网盘","files":[{"role":"runtime-cache","name":"x",)"
       R"("status":"queued","downloadedBytes":0,"totalBytes":5,"progress":0}]})"},
  };
  for (const auto& c : cases) {
    auto p = runtimeCacheProgress(cacheArchive(), answerFrom(c.answer));
    EXPECT_EQ(json::encode(json::toJSON(p)), c.snapshot) << c.answer;
    // ImageLoaded is not part of the JSON, so the comparison above cannot catch a wrong value.
    EXPECT_FALSE(p.ImageLoaded);
  }
}

class RuntimeCacheStepTest : public ArtifactsTest {
 protected:
  // Cache and image are read from the same environment, and the poll time is set before a test
  // starts its world.
  void SetUp() override {
    env = testing::validCacheEnv();
    timings.jobPoll = 20ms;
    auto release = loadRuntimeCacheRelease(testing::fakeEnv(env));
    // Two layers are tested, the result of loading and the release inside it, because the next
    // line dereferences both. A failed ASSERT in SetUp() also keeps the test body from running.
    ASSERT_TRUE(release && *release);
    cache = (*release)->Descriptor;
    image = runtimeImageDescriptor(testing::fakeEnv(env));
  }
  // Adds its reports to seen without clearing it, so a test that looks at a second run alone must
  // clear it first.
  Status restore() {
    return prepareRuntimeCacheWithProgress(*deps, Context(), "T1", "demo", sink(), cache, image);
  }
  // Reads what the simulator's pod holds rather than what the step reported. Only the first user's
  // pods are searched, and a missing pod gives the same empty text as a pod without a fingerprint.
  std::string podCacheFingerprint() const {
    // The local keeps the JSON alive while the loop walks a part of it.
    json::Value state = sim->world().state();
    for (const auto& p : state["users"][0]["pods"]) {
      if (p["serialNumber"] == "T1") return p.value("cacheFingerprint", "");
    }
    return "";
  }

  RuntimeCacheDescriptor cache;
  RuntimeImageDescriptor image;
};

TEST_F(RuntimeCacheStepTest, TheArchiveIsDownloadedAndRestoredThenFoundInThePod) {
  startWorld(sim::testScenario(), 200);
  auto done = restore();
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(podCacheFingerprint(), cache.Fingerprint);
  EXPECT_EQ(sim::Drive::fileSize(drivePath("runtime-cache", cache.Name)), cache.Size);

  // At least one download report, then the restore's start and its end. The number of download
  // reports depends on the polling, so the restore's reports are found by counting from the back;
  // the index size() - 2 relies on this check.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.front().Phase, "preparing_cache");
  const auto& restoring = seen[seen.size() - 2];
  EXPECT_EQ(restoring.Phase, "restoring_cache");
  EXPECT_EQ(restoring.Message, "恢复预热 CUDA 缓存到算力舱");
  EXPECT_EQ(restoring.Progress, 0);
  ASSERT_EQ(restoring.Files.size(), 1u);
  EXPECT_EQ(restoring.Files[0].Status, "restoring");
  EXPECT_EQ(seen.back().Message, "预热 CUDA 缓存已恢复到算力舱");
  EXPECT_EQ(seen.back().Progress, 100);
  EXPECT_EQ(seen.back().Files[0].Status, "completed");
  // The finished restore shows 100 percent without a byte figure, so its percentage does not come
  // from CurrentBytes.
  EXPECT_EQ(seen.back().CurrentBytes, 0);

  // This empties only the reports. The simulator's request count runs on, so the 2 expected below
  // covers both runs together.
  seen.clear();
  ASSERT_TRUE(restore());
  EXPECT_EQ(seen.back().Message, "算力舱已有匹配的预热 CUDA 缓存，跳过恢复");
  EXPECT_EQ(received("POST", "/devices/T1/cache/restore"), 2u);
}

// Covers a refusal before any download is requested and one in the restore's answer, after the
// host has accepted the request.
TEST_F(RuntimeCacheStepTest, RefusalsOfTheHost) {
  sim::Scenario s = sim::testScenario();
  s.Host.ArtifactDownloader = "builtin";  // the restore capability is there, the downloader not
  startWorld(std::move(s), 200);
  auto noDownloader = restore();
  ASSERT_FALSE(noDownloader);
  EXPECT_EQ(noDownloader.error().text(),
            "host does not provide the required Aria2 artifact downloader");
  // The downloader is checked before the job is asked for, so a host without it gets no prepare
  // request.
  EXPECT_EQ(received("POST", "/artifacts/prepare"), 0u);

  // Swaps the world inside the running simulator, so deps stays usable and the next run meets the
  // ordinary downloader.
  sim->world().replace(sim::testScenario());
  // The answer has HTTP status 200 but says "restored":false, so a step that looked at the status
  // alone would report success. ASSERT matters here: without the fault the restore would go
  // through and the checks below would mean nothing.
  ASSERT_TRUE(sim->faults().add({.Method = "POST",
                                 .Path = "/model-host/v1/devices/T1/cache/restore",
                                 .Status = 200,
                                 .Body = R"({"name":"cache","size":1,"restored":false})",
                                 .Times = 1}));
  auto unconfirmed = restore();
  ASSERT_FALSE(unconfirmed);
  EXPECT_EQ(unconfirmed.error().text(), "主项目未确认预热 CUDA 缓存已恢复");
}

}  // namespace
}  // namespace dsx::artifacts_test
