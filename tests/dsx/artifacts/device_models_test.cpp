// Model files moved from the drive into a pod's store, against the simulator with a manifest of
// a few small files: only what the pod lacks is sent, progress counts the files it holds, and
// the pod's last word decides.
#include <algorithm>
#include <filesystem>

#include "artifacts_fixture.hpp"
#include "dsx/artifacts/device_models.hpp"
#include "sim/drive.hpp"

namespace dsx::artifacts_test {
namespace {

struct FileReport {
  int64_t done, total, position, count;
  std::string file;
  int64_t sent, toSend;
};

class DeviceModelsTest : public ArtifactsTest {
 protected:
  // Every file of the small manifest on the drive; the pod holds those named in podHolds.
  void startWith(const std::vector<std::string>& podHolds) {
    small = smallManifest();
    manifest = &small;
    auto files = modelArtifacts("modelscope", small);
    ASSERT_TRUE(files);
    all = *files;
    sim::Scenario s = sim::testScenario();
    for (const auto& [role, list] : all.Files) {
      for (const auto& f : list) {
        if (std::find(podHolds.begin(), podHolds.end(), role + "/" + f.Name) != podHolds.end())
          s.Users[0].Pods[0].Store.Files[role + "/" + f.Name] = {f.Size, f.SHA256};
      }
    }
    startWorld(std::move(s), 200);
    for (const auto& [role, list] : all.Files) {
      for (const auto& f : list)
        ASSERT_TRUE(sim::Drive::resize(drivePath(role, f.Name), f.Size));
    }
  }
  Result<ArtifactStatus> transfer() {
    return prepareDeviceModels(
        *deps, Context(), "T1", "demo", "modelscope", driveRoot(), [this](const TransferReport& r) {
          reports.push_back(
              {r.done, r.total, r.position, r.count, std::string(r.file), r.sent, r.toSend});
        });
  }
  size_t uploads() const { return received("POST", "/devices/T1/artifacts/upload"); }

  runtimeModelManifest small;
  ModelArtifacts all;
  std::vector<FileReport> reports;
};

TEST_F(DeviceModelsTest, OnlyTheMissingFileIsSentAndItsProgressStartsAfterTheFilesBeforeIt) {
  startWith({"target/t1.bin", "target/t2.bin", "target/config.json", "draft/config.json"});

  auto got = transfer();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(got->Ready);
  EXPECT_EQ(got->Root, "/hbxapp/agent/models");
  EXPECT_EQ(uploads(), 1u);

  // d1.bin is the fourth of five files; the three target files (8700 bytes) come before it.
  ASSERT_FALSE(reports.empty());
  for (const auto& r : reports) {
    EXPECT_EQ(r.file, "d1.bin");
    EXPECT_EQ(r.position, 4);
    EXPECT_EQ(r.count, 5);
    EXPECT_EQ(r.total, all.TotalSize);
    EXPECT_GE(r.done, 8700);
    EXPECT_LE(r.done, 8700 + 4000);
    // What really moves is the one file: the files the pod holds are not counted as sent.
    EXPECT_EQ(r.toSend, 4000);
    EXPECT_EQ(r.sent, r.done - 8700);
  }
  EXPECT_EQ(reports.back().done, 12700);
  EXPECT_EQ(reports.back().sent, 4000);

  // Now the pod is ready: nothing is sent and nothing reported.
  reports.clear();
  auto again = transfer();
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(uploads(), 1u);
  EXPECT_TRUE(reports.empty());
}

TEST_F(DeviceModelsTest, APodThatListsNothingGetsEveryFileAndAPodStillLackingFilesFails) {
  startWith({});
  // The first check answers "not ready" without naming a file.
  ASSERT_TRUE(sim->faults().add({.Method = "POST",
                                 .Path = "/model-host/v1/devices/T1/artifacts/status",
                                 .Status = 200,
                                 .Body = R"({"root":"/hbxapp/agent/models","ready":false})",
                                 .Times = 1}));
  auto got = transfer();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(uploads(), 5u);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().done, all.TotalSize);
  EXPECT_EQ(reports.back().sent, all.TotalSize);
  EXPECT_EQ(reports.back().toSend, all.TotalSize);
  EXPECT_EQ(reports.back().position, 5);
  EXPECT_EQ(reports.back().file, "config.json");

  // After the uploads the pod still names two entries.
  ASSERT_TRUE(sim->faults().add({.Method = "POST",
                                 .Path = "/model-host/v1/devices/T1/artifacts/status",
                                 .Status = 200,
                                 .Body = R"({"root":"/hbxapp/agent/models","ready":false})",
                                 .Times = 1}));
  ASSERT_TRUE(sim->faults().add(
      {.Method = "POST",
       .Path = "/model-host/v1/devices/T1/artifacts/status",
       .Status = 200,
       .Body = R"({"root":"/hbxapp/agent/models","ready":false,"missing":["target/a","draft/b"]})",
       .Times = 1}));
  auto incomplete = transfer();
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error().text(), "算力舱模型缓存不完整: target/a, draft/b");
}

TEST_F(DeviceModelsTest, TheFirstFailedFileEndsTheStepNamingIt) {
  startWith({});
  ASSERT_TRUE(std::filesystem::remove(drivePath("target", "t2.bin")));
  auto got = transfer();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().starts_with("传输模型文件 t2.bin 失败: open "))
      << got.error().text();
  EXPECT_EQ(uploads(), 1u);  // t1.bin went; config.json and the draft files were not tried
}

}  // namespace
}  // namespace dsx::artifacts_test
