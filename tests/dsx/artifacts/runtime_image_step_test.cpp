// The runtime image against the simulator: loaded from the archive on the drive, the archive
// downloaded first when the pod's host cannot find it, and a pod that already holds the image.
#include <algorithm>

#include "artifacts_fixture.hpp"
#include "dsx/artifacts/runtime_image_step.hpp"
#include "dsx/catalog/runtime_image.hpp"
#include "sim/drive.hpp"

namespace dsx::artifacts_test {
namespace {

TEST_F(ArtifactsTest, MissingArchiveIsDownloadedThenLoadedAndTheNextRunPassesAtOnce) {
  auto image = runtimeImageDescriptor(
      [](const char*) -> std::optional<std::string> { return std::nullopt; });
  ASSERT_TRUE(validateRuntimeImageDescriptor(image));
  timings.jobPoll = 20ms;
  startWorld(sim::pacedScenario(image.Size, image.Size), sim::kPacedSpeed);

  auto got = prepareRuntimeImageWithProgress(*deps, Context(), "T1", "demo", sink(), image);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(got->Ready);
  EXPECT_EQ(got->Root, driveRoot());

  // First load: archive missing (no report); download; second load.
  EXPECT_EQ(received("POST", "/devices/T1/images/load"), 2u);
  EXPECT_EQ(received("POST", "/artifacts/prepare"), 1u);
  EXPECT_EQ(sim::Drive::fileSize(drivePath("runtime-image", image.Name)), image.Size);
  auto handOver = std::find_if(seen.begin(), seen.end(), [](const ArtifactProgress& p) {
    return p.Message == "准备从网盘传输运行镜像到算力舱";
  });
  ASSERT_NE(handOver, seen.end());
  ASSERT_NE(handOver, seen.begin());
  auto downloaded = std::prev(handOver);
  EXPECT_EQ(downloaded->Phase, "completed");
  EXPECT_EQ(downloaded->CurrentBytes, image.Size);
  EXPECT_FALSE(downloaded->ImageLoaded);
  EXPECT_EQ(handOver->Phase, "transferring");
  EXPECT_EQ(handOver->TotalBytes, image.Size);
  for (auto it = seen.begin(); it != handOver; ++it) {
    ASSERT_EQ(it->Files.size(), 1u);
    EXPECT_EQ(it->Files[0].Role, "runtime-image");
  }
  EXPECT_TRUE(std::any_of(std::next(handOver), seen.end(),
                          [](const ArtifactProgress& p) { return p.Phase == "loading"; }));
  EXPECT_EQ(seen.back().Phase, "completed");
  EXPECT_TRUE(seen.back().ImageLoaded);

  auto pods = sim->world().state()["users"][0]["pods"];
  auto t1 = std::find_if(pods.begin(), pods.end(),
                         [](const json::Value& p) { return p["serialNumber"] == "T1"; });
  ASSERT_NE(t1, pods.end());
  auto images = (*t1)["images"];
  EXPECT_NE(std::find(images.begin(), images.end(), image.Image), images.end()) << images.dump();

  // The pod holds the image now: one answer, nothing downloaded, nothing polled.
  seen.clear();
  size_t polls = received("GET", "/devices/T1/images/load/");
  auto again = prepareRuntimeImageWithProgress(*deps, Context(), "T1", "demo", sink(), image);
  ASSERT_TRUE(again) << again.error().text();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Phase, "completed");
  EXPECT_EQ(seen[0].Progress, 100);
  EXPECT_TRUE(seen[0].ImageLoaded);
  EXPECT_EQ(received("POST", "/artifacts/prepare"), 1u);
  EXPECT_EQ(received("GET", "/devices/T1/images/load/"), polls);
}

}  // namespace
}  // namespace dsx::artifacts_test
