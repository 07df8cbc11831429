// The runtime image step's two snapshot mappings, case by case, with each snapshot compared as
// the JSON the pipeline would copy into the record (ImageLoaded is never part of it).
#include <gtest/gtest.h>

#include <limits>

#include "core/json.hpp"
#include "dsx/artifacts/artifact_progress.hpp"
#include "dsx/artifacts/runtime_image_progress.hpp"

// A namespace of its own: the test binary compiles its files in unity batches.
namespace dsx::image_progress {
namespace {

RuntimeImageDescriptor archive() {
  RuntimeImageDescriptor d;
  d.Name = "rt.tar.gz";
  d.Size = 1000;
  return d;
}

template <class Answer>
Answer answerFrom(const std::string& text) {
  Answer a;
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  if (v) {
    EXPECT_TRUE(json::fromJSON(*v, a, json::Mode::Strict)) << text;
  }
  return a;
}

struct Case {
  std::string answer;    // the host's answer
  std::string snapshot;  // the snapshot as JSON
  bool imageLoaded = false;
};

TEST(RuntimeImageProgress, ArchiveDownloadAnswers) {
  const std::string file = R"("role":"runtime-image","name":"rt.tar.gz")";
  Case cases[] = {
      // Bytes from the percentage and the archive size; the percentage follows the bytes.
      {R"({"jobId":"j","status":"running","phase":"downloading","progress":40})",
       R"({"totalFiles":1,"currentFile":"rt.tar.gz","currentFileIndex":1,"progress":40,)"
       R"("phase":"downloading","currentBytes":400,"totalBytes":1000,"files":[{)" +
           file +
           R"(,"status":"downloading","downloadedBytes":400,"totalBytes":1000,"progress":40}]})"},
      // Succeeded: completed at 100 %, whatever byte figures the host sent.
      {R"({"jobId":"j","status":"succeeded","progress":3,"currentBytes":5,"totalBytes":7})",
       R"({"totalFiles":1,"completedFiles":1,"progress":100,"phase":"completed",)"
       R"("currentBytes":1000,"totalBytes":1000,"files":[{)" +
           file +
           R"(,"status":"completed","downloadedBytes":1000,"totalBytes":1000,"progress":100}]})"},
      // No phase: the status stands in, and names the file entry's status.
      {R"({"jobId":"j","status":"queued","progress":0})",
       R"({"totalFiles":1,"currentFile":"rt.tar.gz","currentFileIndex":1,"progress":0,)"
       R"("phase":"queued","totalBytes":1000,"files":[{)" +
           file + R"(,"status":"queued","downloadedBytes":0,"totalBytes":1000,"progress":0}]})"},
      // Ended jobs name no current file; the bytes still decide the percentage.
      {R"({"jobId":"j","status":"canceled","phase":"downloading","progress":90,"currentBytes":250})",
       R"({"totalFiles":1,"progress":25,"phase":"downloading","currentBytes":250,)"
       R"("totalBytes":1000,"files":[{)" +
           file +
           R"(,"status":"canceled","downloadedBytes":250,"totalBytes":1000,"progress":25}]})"},
      {R"({"jobId":"j","status":"failed","progress":0,"error":"disk full"})",
       R"({"totalFiles":1,"progress":0,"phase":"failed","totalBytes":1000,"files":[{)" + file +
           R"(,"status":"failed","downloadedBytes":0,"totalBytes":1000,"progress":0}]})"},
      // Estimated figures keep the host's percentage; so does a phase other than the three.
      {R"({"jobId":"j","status":"running","phase":"downloading","progress":10,"currentBytes":500,"estimated":true})",
       R"({"totalFiles":1,"currentFile":"rt.tar.gz","currentFileIndex":1,"progress":10,)"
       R"("phase":"downloading","currentBytes":500,"totalBytes":1000,"estimated":true,"files":[{)" +
           file +
           R"(,"status":"downloading","downloadedBytes":100,"totalBytes":1000,"progress":10}]})"},
      {R"({"jobId":"j","status":"running","phase":"checking","progress":30})",
       R"({"totalFiles":1,"currentFile":"rt.tar.gz","currentFileIndex":1,"progress":30,)"
       R"("phase":"checking","currentBytes":300,"totalBytes":1000,"files":[{)" +
           file +
           R"(,"status":"downloading","downloadedBytes":300,"totalBytes":1000,"progress":30}]})"},
      // The phase is matched trimmed and in any letter case, and kept as sent.
      {R"({"jobId":"j","status":"running","phase":" Verifying","progress":50,"currentBytes":1000,"totalBytes":1000})",
       R"({"totalFiles":1,"currentFile":"rt.tar.gz","currentFileIndex":1,"progress":100,)"
       R"("phase":" Verifying","currentBytes":1000,"totalBytes":1000,"files":[{)" +
           file +
           R"(,"status":"downloading","downloadedBytes":1000,"totalBytes":1000,"progress":100}]})"},
      // The host's own file entries are kept, with the role filled in; one file at most.
      {R"({"jobId":"j","status":"running","phase":"downloading","progress":0,"currentBytes":100,"totalFiles":0,"completedFiles":3,"currentFile":"x","currentFileIndex":2,)"
       R"("files":[{"role":"","name":"x","status":"active","downloadedBytes":100,"totalBytes":1000,"progress":10}]})",
       R"({"totalFiles":1,"completedFiles":1,"currentFile":"x","currentFileIndex":2,"progress":10,)"
       R"("phase":"downloading","currentBytes":100,"totalBytes":1000,"files":[{"role":"runtime-image",)"
       R"("name":"x","status":"active","downloadedBytes":100,"totalBytes":1000,"progress":10}]})"},
  };
  for (const auto& c : cases) {
    auto p = runtimeImageProgress(archive(), answerFrom<ArtifactPrepareResponse>(c.answer));
    EXPECT_EQ(json::encode(json::toJSON(p)), c.snapshot) << c.answer;
    EXPECT_FALSE(p.ImageLoaded) << c.answer;
  }
}

TEST(RuntimeImageProgress, ImageLoadAnswers) {
  auto entry = [](const std::string& status, int64_t current, int64_t total, int percent) {
    return R"("files":[{"role":"runtime-image","name":"rt.tar.gz","status":")" + status +
           R"(","downloadedBytes":)" + std::to_string(current) + R"(,"totalBytes":)" +
           std::to_string(total) + R"(,"progress":)" + std::to_string(percent) + "}]}";
  };
  const std::string head = R"({"totalFiles":1,)";
  const std::string file = R"("currentFile":"rt.tar.gz","currentFileIndex":1,)";
  Case cases[] = {
      // The pod holds the image already: done, without byte figures.
      {R"({"loaded":true,"reused":true,"progress":0})",
       head + R"("completedFiles":1,)" + file + R"("progress":100,"phase":"completed",)" +
           entry("completed", 0, 0, 100),
       true},
      // "queued" shows as transferring; bytes from the percentage.
      {R"({"jobId":"l","status":"running","phase":"queued","progress":30,"totalBytes":1000})",
       head + file +
           R"("progress":30,"phase":"transferring","currentBytes":300,"totalBytes":1000,)" +
           entry("transferring", 300, 1000, 30)},
      // While transferring the bytes decide; a missing total is the archive size.
      {R"({"jobId":"l","status":"running","phase":"transferring","progress":99,"currentBytes":250,"speedBytesPerSecond":7,"etaSeconds":3})",
       head + file +
           R"("progress":25,"phase":"transferring","currentBytes":250,"totalBytes":1000,"speedBytesPerSecond":7,"etaSeconds":3,)" +
           entry("transferring", 250, 1000, 25)},
      // Unpacking layers: estimated, no byte figures.
      {R"({"jobId":"l","status":"running","phase":"loading","progress":80,"currentBytes":500,"totalBytes":1000,"message":"导入中"})",
       head + file + R"("progress":80,"phase":"loading","estimated":true,"message":"导入中",)" +
           entry("loading", 0, 0, 80)},
      // Reused alone counts as done for the snapshot (the load step still wants "loaded").
      {R"({"status":"running","reused":true,"progress":0})",
       head + R"("completedFiles":1,)" + file + R"("progress":100,"phase":"completed",)" +
           entry("completed", 0, 0, 100),
       true},
      {R"({"jobId":"l","status":"succeeded","phase":"completed","progress":100,"currentBytes":1000,"totalBytes":1000})",
       head + R"("completedFiles":1,)" + file + R"("progress":100,"phase":"completed",)" +
           entry("completed", 0, 0, 100),
       true},
      // No phase: the status, trimmed; the host's percentage is kept within 0..100.
      {R"({"jobId":"l","status":" failed ","progress":150,"error":"boom"})",
       head + file + R"("progress":100,"phase":"failed","currentBytes":1500,"totalBytes":1000,)" +
           entry("failed", 1500, 1000, 100)},
  };
  for (const auto& c : cases) {
    auto p = imageLoadProgress(archive(), answerFrom<ImageLoadResponse>(c.answer));
    EXPECT_EQ(json::encode(json::toJSON(p)), c.snapshot) << c.answer;
    EXPECT_EQ(p.ImageLoaded, c.imageLoaded) << c.answer;
  }
}

TEST(ArtifactProgress, EmptySnapshotAndPercentagesOfHugeFigures) {
  EXPECT_EQ(json::encode(json::toJSON(ArtifactProgress{})), R"({"progress":0})");

  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct {
    int64_t done, total, percent;
  } percents[] = {{1, 3, 33},           {512, 1024, 50},         {5, 0, 0},
                  {-5, 10, 0},          {11, 10, 100},           {kMax / 2, kMax, 49},
                  {kMax - 1, kMax, 99}, {kMax / 3 * 2, kMax, 66}};
  for (const auto& c : percents)
    EXPECT_EQ(percentOf(c.done, c.total), c.percent) << c.done << "/" << c.total;

  struct {
    int64_t percent, total, bytes;
  } scaled[] = {{40, 1000, 400}, {100, kMax, kMax}, {50, kMax, kMax / 2}, {200, kMax, kMax}};
  for (const auto& c : scaled)
    EXPECT_EQ(bytesAtPercent(c.percent, c.total), c.bytes) << c.percent << "% of " << c.total;
}

}  // namespace
}  // namespace dsx::image_progress
