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

// The phase percentage is current over total bytes, capped at 100. A download adds a quarter of it
// to 10: 50 of 200 bytes is 25 percent, and 10 + 25 / 4 gives 16 after rounding down. A transfer
// that reports 300 of 200 bytes counts as 100 percent and lands on 55.
TEST(ArtifactProgressModel, SnapshotsOnTheScale) {
  RuntimeImageDescriptor image{.Name = "kestrelrun.tar", .Size = 1000};
  // The bytes alone would give 25 percent; the Estimated flag makes the reported 60 count instead,
  // so overall is 10 + 60 / 4 = 25.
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
      {"image archive downloaded: the copy comes next",
       withRole(snapshot("succeeded", 100), "runtime-image"), "loading",
       "网盘 → 算力舱：传输运行镜像", 61, 50},
      {"model files downloaded: the transfer comes next",
       withRole(snapshot("completed", 100), "draft"), "transferring",
       "模型文件已下载并校验，准备传输到算力舱", 40, 0},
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

  // Waiting for the artifact work of another deployment, then taking the turn: where the
  // download begins, in the stage the pipeline shows then.
  for (auto [message, shown] :
       {std::pair{"", "等待其他部署完成模型传输"},
        std::pair{"检查模型缓存与固定运行镜像", "检查模型缓存与固定运行镜像"}}) {
    auto turn = snapshot("artifact_turn");
    // An empty message gets the waiting text by default, while a given one is shown as it is.
    turn.Message = message;
    DeploymentRecord r;
    applyArtifactProgress(r, turn, image);
    EXPECT_EQ(r.Stage, "downloading");
    EXPECT_EQ(r.Message, shown);
    EXPECT_EQ(r.Progress, 10);
    EXPECT_EQ(r.PhaseProgress, 0);
  }

  // The rewritten image snapshot names the image as its one file.
  auto moved = normalizeArtifactProgressForDeployment(snapshot("completed"), image);
  // The input had no bytes and no files, so the size, file entry and name here come from the image
  // descriptor.
  EXPECT_EQ(moved.TotalBytes, 1000);
  ASSERT_EQ(moved.Files.size(), 1u);
  EXPECT_EQ(moved.Files[0].Role, "runtime-image");
  EXPECT_EQ(moved.Files[0].Status, "transferring");
  EXPECT_EQ(moved.CurrentFile, "kestrelrun.tar");
  // Downloaded model files stay downloaded, as the transfer's start: no byte of it moved yet.
  auto model = withRole(withBytes(snapshot("completed", 100), 5000, 5000), "target");
  // Given values here so the zeros checked below prove a reset and not a default.
  model.SpeedBytesPerSecond = 900;
  model.ETASeconds = 1;
  auto next = normalizeArtifactProgressForDeployment(model, image);
  EXPECT_EQ(next.Phase, "completed");
  EXPECT_EQ(next.CurrentBytes, 0);
  EXPECT_EQ(next.TotalBytes, 5000);
  EXPECT_EQ(next.SpeedBytesPerSecond, 0);
  EXPECT_EQ(next.ETASeconds, 0);
  ASSERT_EQ(next.Files.size(), 1u);
}

// The runtime image step runs after the model transfer, so all of it shows in the band of
// "loading" (55-68), its phase percentage counted over the whole step: archive download 0-45,
// verification 45-50, copy into the pod 50-85, layers 85-100.
TEST(ArtifactProgressModel, TheImageStepLiesAfterTheTransfer) {
  RuntimeImageDescriptor image{.Name = "kestrelrun.tar", .Size = 1000};
  auto archive = [](std::string phase, int64_t current, int64_t progress = 0) {
    return withRole(withBytes(snapshot(std::move(phase), progress), current, 1000),
                    "runtime-image");
  };
  auto layers = archive("loading", 0, 60);
  layers.Estimated = true;
  // Results are rounded down at both steps. Downloading 400 of 1000 is 40 percent of a part 45
  // wide, so the phase is 18, and 55 + 13 * 0.18 gives 57 overall. Copying 700 is 50 + 35 * 0.7 =
  // 74.5, kept as 74, which lands on 64. Layers at 60 percent give 85 + 15 * 0.6 = 94 and 67
  // overall.
  struct Case {
    std::string name;
    ArtifactProgress in;
    std::string message;
    int64_t overall, phase;
  } cases[] = {
      {"archive download queued", archive("queued", 0), "检查网盘中的运行镜像归档", 55, 0},
      {"archive looked for", archive("checking", 0), "检查网盘中的运行镜像归档", 55, 0},
      {"archive downloading", archive("downloading", 400), "下载运行镜像归档到网盘", 57, 18},
      {"archive verified", archive("verifying", 500), "校验网盘中的运行镜像归档", 61, 47},
      {"hand-over to the pod", archive("transferring", 0), "网盘 → 算力舱：传输运行镜像", 61, 50},
      {"archive copied", archive("transferring", 700), "网盘 → 算力舱：传输运行镜像", 64, 74},
      {"layers loading", layers, "算力舱正在导入 Docker 镜像（解压镜像层）", 67, 94},
  };
  for (const auto& c : cases) {
    DeploymentRecord r;
    applyArtifactProgress(r, c.in, image);
    EXPECT_EQ(r.Stage, "loading") << c.name;
    EXPECT_EQ(r.Message, c.message) << c.name;
    EXPECT_EQ(r.Progress, c.overall) << c.name;
    EXPECT_EQ(r.PhaseProgress, c.phase) << c.name;
  }
}

// A first deployment's reports in the order the artifact steps run: none would be thrown away
// by the record store, which keeps progress from falling and stages from moving back.
TEST(ArtifactProgressModel, AFirstDeploymentsReportsNeverMoveBack) {
  RuntimeImageDescriptor image{.Name = "kestrelrun.tar", .Size = 1000};
  auto model = [](std::string phase, int64_t current, int64_t total) {
    return withRole(withBytes(snapshot(std::move(phase)), current, total), "target");
  };
  auto archive = [](std::string phase, int64_t current, int64_t progress = 0) {
    return withRole(withBytes(snapshot(std::move(phase), progress), current, 1000),
                    "runtime-image");
  };
  auto turn = snapshot("artifact_turn");
  // Reported without byte counts, so its percentage is set by hand below. It already maps to the
  // start of the transfer, and the transferring reports that follow continue the same stage.
  auto downloaded = model("completed", 0, 0);
  downloaded.Progress = 100;
  auto layers = archive("loading", 0, 40);
  layers.Estimated = true;
  // With ImageLoaded set, completed means that the image is in the pod, which moves on from
  // loading; without it, the same phase would mean that the archive still has to be copied.
  auto loaded = archive("completed", 0, 100);
  loaded.ImageLoaded = true;
  std::vector<ArtifactProgress> reports = {
      turn,
      model("downloading", 10, 100),
      model("downloading", 90, 100),
      model("verifying", 50, 100),
      downloaded,
      model("transferring", 0, 100),
      model("transferring", 60, 100),
      model("transferring", 100, 100),
      archive("queued", 0),
      archive("checking", 0),
      archive("downloading", 300),
      archive("downloading", 900),
      archive("verifying", 1000),
      archive("succeeded", 1000, 100),
      archive("transferring", 0),
      archive("transferring", 500),
      archive("transferring", 1000),
      layers,
      loaded,
  };
  DeploymentRecord before;
  for (size_t i = 0; i < reports.size(); ++i) {
    // Starts empty rather than from before, so a backward step shows up here, where the store's
    // merge would hide it.
    DeploymentRecord r;
    applyArtifactProgress(r, reports[i], image);
    if (i > 0) {
      // Equal values pass, since neighbouring reports can map to the same point: the finished
      // archive and the start of its copy are both at phase 50.
      EXPECT_GE(r.Progress, before.Progress) << i << ": " << r.Message;
      EXPECT_GE(deploymentStageRank(r.Stage), deploymentStageRank(before.Stage))
          << i << ": " << before.Stage << " -> " << r.Stage;
      // Percentages are comparable only within one stage; the next stage may start low again, as
      // when a download gives way to a transfer at 0.
      if (r.Stage == before.Stage) {
        EXPECT_GE(r.PhaseProgress, before.PhaseProgress) << i;
      }
    }
    before = r;
  }
}

// A role matches whatever its case and surrounding spaces, and a snapshot without files has no
// role. A model is recognised by its file role or, with no files at all, by the message.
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

// Under the pipeline rule progress counts as estimated while there are no byte counts; under the
// restart rule the status word decides. Both records first get the same status, so the difference
// comes from the rule.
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
  // The counts of 1 and 2 are still set, so it is the word alone that marks the restart as
  // estimated.
  s.Status = "estimated";
  applyServiceStatus(restart, s, EstimatedRule::Restart);
  EXPECT_TRUE(restart.Estimated);
}

}  // namespace
}  // namespace dsx
