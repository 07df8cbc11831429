// Artifact snapshots on the deployment's scale, and the two record changes.
#include "dsx/startup/progress_model.hpp"

#include <gtest/gtest.h>

namespace dsx {
namespace {

ArtifactProgress snapshot(std::string phase, int64_t progress = 0) {
  ArtifactProgress p;
  p.Phase = std::move(phase);
  p.Progress = progress;
  return p;
}

ArtifactProgress withBytes(ArtifactProgress p, int64_t current, int64_t total) {
  p.CurrentBytes = current;
  p.TotalBytes = total;
  return p;
}

ArtifactProgress withRole(ArtifactProgress p, std::string role) {
  p.Files.push_back({.Role = std::move(role), .Name = "f"});
  return p;
}

TEST(ArtifactProgressModel, SnapshotsOnTheScale) {
  RuntimeImageDescriptor image{.Name = "kestrelrun.tar", .Size = 1000};
  auto estimated = withBytes(snapshot("downloading", 60), 50, 200);
  estimated.Estimated = true;
  auto loaded = snapshot("completed", 100);
  loaded.ImageLoaded = true;
  struct Case {
    std::string name;
    ArtifactProgress in;
    std::string stage, message;
    int64_t overall, phase;
  } cases[] = {
      {"padded capital download", withBytes(snapshot(" Downloading "), 50, 200), "downloading",
       "下载AI模型到网盘,方便以后快速安装", 16, 25},
      {"estimated takes its percentage", estimated, "downloading",
       "下载AI模型到网盘,方便以后快速安装", 25, 60},
      {"more bytes than total", withRole(withBytes(snapshot("transferring"), 300, 200), "target"),
       "transferring", "网盘 → 算力舱：传输模型文件", 55, 100},
      {"empty phase downloads", snapshot("", 40), "downloading",
       "下载AI模型到网盘,方便以后快速安装", 20, 40},
      {"queued is always 10", snapshot("queued", 50), "queued", "等待下载AI模型到网盘", 10, 50},
      {"failed above 100", snapshot("failed", 150), "failed", "运行镜像处理失败", 100, 100},
      {"failed below 0", withRole(snapshot("failed", -3), "target"), "failed", "模型文件处理失败",
       0, 0},
      {"image in the pod", loaded, "pulling", "运行镜像已导入算力舱，准备模型服务", 72, 0},
      {"image archive downloaded", withRole(snapshot("succeeded", 100), "runtime-image"),
       "transferring", "网盘 → 算力舱：传输运行镜像", 40, 0},
      {"model files downloaded", withRole(snapshot("completed", 100), "draft"), "transferring",
       "模型文件已下载并校验，准备传输到算力舱", 40, 100},
      {"cache with its own message", snapshot("restoring_cache", 50), "restoring_cache",
       "恢复预热 CUDA 缓存到算力舱", 71, 50},
      {"unknown word keeps its message", snapshot("mystery", 30), "mystery", "", 30, 30},
  };
  for (const auto& c : cases) {
    DeploymentRecord r;
    applyArtifactProgress(r, c.in, image);
    EXPECT_EQ(r.Stage, c.stage) << c.name;
    EXPECT_EQ(r.Message, c.message) << c.name;
    EXPECT_EQ(r.Progress, c.overall) << c.name;
    EXPECT_EQ(r.PhaseProgress, c.phase) << c.name;
  }

  // The rewritten image snapshot names the image as its one file.
  auto moved = normalizeArtifactProgressForDeployment(snapshot("completed"), image);
  EXPECT_EQ(moved.TotalBytes, 1000);
  ASSERT_EQ(moved.Files.size(), 1u);
  EXPECT_EQ(moved.Files[0].Role, "runtime-image");
  EXPECT_EQ(moved.Files[0].Status, "transferring");
  EXPECT_EQ(moved.CurrentFile, "kestrelrun.tar");
  // A snapshot of model files is left alone.
  auto model = withRole(snapshot("completed"), "target");
  EXPECT_EQ(normalizeArtifactProgressForDeployment(model, image).Phase, "completed");
}

TEST(ArtifactProgressModel, RolesAndModelFiles) {
  EXPECT_TRUE(artifactProgressHasRole("runtime-image", withRole({}, " Runtime-IMAGE ")));
  EXPECT_FALSE(artifactProgressHasRole("runtime-image", {}));
  EXPECT_TRUE(artifactProgressIsModel(withRole({}, "target")));
  EXPECT_FALSE(artifactProgressIsModel(withRole({}, "runtime-cache")));
  ArtifactProgress named;
  named.Message = "下载模型";
  EXPECT_TRUE(artifactProgressIsModel(named));
  EXPECT_FALSE(artifactProgressIsModel({}));
}

TEST(ServiceStatusChange, EstimatedDependsOnWhoApplies) {
  HostServiceDeployStatus s;
  s.Stage = "loading_weights";
  s.Progress = 50;
  DeploymentRecord pipeline, restart;
  applyServiceStatus(pipeline, s, EstimatedRule::Pipeline);
  applyServiceStatus(restart, s, EstimatedRule::Restart);
  EXPECT_TRUE(pipeline.Estimated) << "no byte counts";
  EXPECT_FALSE(restart.Estimated);
  EXPECT_EQ(pipeline.Stage, "loading_weights");
  EXPECT_EQ(pipeline.Progress, 84);
  s.Current = 1;
  s.Total = 2;
  applyServiceStatus(pipeline, s, EstimatedRule::Pipeline);
  EXPECT_FALSE(pipeline.Estimated);
  EXPECT_EQ(pipeline.CurrentBytes, 1);
  EXPECT_EQ(pipeline.TotalBytes, 2);
  s.Status = "estimated";
  applyServiceStatus(restart, s, EstimatedRule::Restart);
  EXPECT_TRUE(restart.Estimated);
}

}  // namespace
}  // namespace dsx
