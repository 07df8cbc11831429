/*
 * Pins down the exact JSON text of a deployment record, the ranks and rules of its stage and
 * status words, and the texts and log entries derived from it. The JSON tests compare whole
 * encoded strings, so key order and left-out keys count as much as values. The vocabulary and text
 * tests run tables of input and expected result. Replacing internal names with the display name is
 * checked on its own, then again through log entries and clones. Each test builds its own records,
 * so they can run in any order.
 */
#include "dsx/records/record.hpp"

#include <gtest/gtest.h>

#include "dsx/records/records_file.hpp"

namespace dsx {
namespace {

// Zero does not always mean left out: counters such as progress and maxNumSeqs are written as 0,
// while estimatedMemoryBytes, error, files and logs have no key at all when unset.
TEST(RecordJSON, FreshRecordWritesZeroFinishTimeAndLeavesOutEmptyKeys) {
  // The factory supplies the model names, the version, the concurrency maximum of 8 and the queued
  // state; only the API key comes from the caller.
  DeploymentRecord r = newDeploymentRecord("pebble");
  EXPECT_EQ(json::encode(json::toJSON(r)),
            R"({"id":"","modelName":"Vela 3.8 27B","modelVersion":"0.1.13",)"
            R"("modelId":"vela-3.8-27b-uncensored","apiKey":"pebble","serialNumber":"",)"
            R"("deviceName":"","deviceModel":"","mode":"","maxNumSeqs":0,"concurrency":0,)"
            R"("contextLength":0,"modelProvider":"","memoryUsageBytes":0,"diskUsageBytes":0,)"
            R"("reclaimableBytes":0,"diskUsageEstimated":true,"maxConcurrency":8,"image":"",)"
            R"("status":"queued","stage":"queued","message":"等待部署",)"
            R"("startedAt":"0001-01-01T00:00:00Z","finishedAt":"0001-01-01T00:00:00Z",)"
            R"("elapsedSeconds":0,"progress":0,"phaseProgress":0,"accessible":false})");
}

// The two stop flags and the protected process IDs are set below but appear in neither expected
// text, so encoding them by mistake would fail the comparison.
TEST(RecordJSON, FullRecordKeepsDeclaredOrderAndFileFormAddsOnlyUserID) {
  DeploymentRecord r = newDeploymentRecord("pebble");
  r.ID = "0123456789abcdef01234567";
  r.SerialNumber = "SN1";
  r.DeviceName = "Thor";
  r.DeviceModel = "Jetson Thor";
  r.Mode = "custom";
  r.MaxNumSeqs = 2;
  r.Concurrency = 2;
  r.ContextLength = 131072;
  r.ModelProvider = "huggingface";
  r.EstimatedMemoryBytes = 10;
  r.RemainingMemoryBytes = 20;
  // The largest 64-bit unsigned value has to come out digit for digit. Passing through a double
  // would round it to 18446744073709551616.
  r.MemoryUsageBytes = 18446744073709551615ull;
  r.DiskUsageBytes = 30;
  r.ReclaimableBytes = 40;
  r.Image = "img";
  r.Status = "deploying";
  r.Stage = "transferring";
  r.Message = "m";
  // Half a second in nanoseconds is printed as ".5" without trailing zeros, while the whole second
  // of the finish time is printed with no fraction.
  r.StartedAt = Time::fromUnix(1740816930, 500'000'000);
  r.FinishedAt = Time::fromUnix(1740816931);
  r.ElapsedSeconds = 1.25;
  r.Progress = 45;
  r.PhaseProgress = 50;
  r.CurrentBytes = 1;
  r.TotalBytes = 2;
  r.SpeedBytesPerSecond = 3;
  r.ETASeconds = 4;
  r.Estimated = true;
  r.TotalFiles = 5;
  r.CompletedFiles = 6;
  r.CurrentFile = "a.safetensors";
  r.CurrentFileIndex = 7;
  // The values are positional: role, name, status, downloaded bytes, total bytes, progress. The 8,
  // 9 and 88 reappear in that order in the expected text.
  r.Files = {{"target", "a.safetensors", "downloading", 8, 9, 88}};
  r.APIURL = "http://10.0.0.2:8005/v1";
  r.Accessible = true;
  r.Error = "e";
  r.PiAgentConfigPath = "~/.pi/agent/models.json";
  r.PiAgentConfigReady = true;
  r.Logs = {{Time::fromUnix(1740816930, 500'000'000), "l"}};
  r.StopExisting = true;
  r.StopProtected = true;
  r.ProtectedProcessIDs = {"p1"};
  r.UserID = "u1";

  // The closing brace is left off so that the same text serves both forms: one adds just the
  // brace, the other adds userId first.
  const std::string body =
      R"({"id":"0123456789abcdef01234567","modelName":"Vela 3.8 27B","modelVersion":"0.1.13",)"
      R"("modelId":"vela-3.8-27b-uncensored","apiKey":"pebble","serialNumber":"SN1",)"
      R"("deviceName":"Thor","deviceModel":"Jetson Thor","mode":"custom","maxNumSeqs":2,)"
      R"("concurrency":2,"contextLength":131072,"modelProvider":"huggingface",)"
      R"("estimatedMemoryBytes":10,"remainingMemoryBytes":20,)"
      R"("memoryUsageBytes":18446744073709551615,"diskUsageBytes":30,"reclaimableBytes":40,)"
      R"("diskUsageEstimated":true,"maxConcurrency":8,"image":"img","status":"deploying",)"
      R"("stage":"transferring","message":"m","startedAt":"2025-03-01T08:15:30.5Z",)"
      R"("finishedAt":"2025-03-01T08:15:31Z","elapsedSeconds":1.25,"progress":45,)"
      R"("phaseProgress":50,"currentBytes":1,"totalBytes":2,"speedBytesPerSecond":3,)"
      R"("etaSeconds":4,"estimated":true,"totalFiles":5,"completedFiles":6,)"
      R"("currentFile":"a.safetensors","currentFileIndex":7,"files":[{"role":"target",)"
      R"("name":"a.safetensors","status":"downloading","downloadedBytes":8,"totalBytes":9,)"
      R"("progress":88}],"apiUrl":"http://10.0.0.2:8005/v1","accessible":true,"error":"e",)"
      R"("piAgentConfigPath":"~/.pi/agent/models.json","piAgentConfigReady":true,)"
      R"("logs":[{"timestamp":"2025-03-01T08:15:30.5Z","message":"l"}])";
  EXPECT_EQ(json::encode(json::toJSON(r)), body + "}");
  PersistedDeploymentRecord persisted;
  // Assigning through the base reference copies all the record's fields into the derived object.
  // UserID is among them, and it is the derived type that makes the encoder write it.
  static_cast<DeploymentRecord&>(persisted) = r;
  EXPECT_EQ(json::encode(json::toJSON(persisted)), body + R"(,"userId":"u1"})");

  // Reading the file form back gives the record without the consent fields.
  PersistedDeploymentRecord back;
  // The consent fields are not in the encoded form, so after reading they hold their defaults,
  // even though they were set in the record that was written.
  ASSERT_TRUE(json::fromJSON(json::toJSON(persisted), back, json::Mode::Lenient));
  EXPECT_EQ(back.UserID, "u1");
  EXPECT_FALSE(back.StopExisting);
  EXPECT_FALSE(back.StopProtected);
  EXPECT_TRUE(back.ProtectedProcessIDs.empty());
  // Encoding the result again compares all the written fields at once, so a key that is written
  // but not read back would show up here.
  EXPECT_EQ(json::encode(json::toJSON(back)), json::encode(json::toJSON(persisted)));
}

// Ranks grow as a deployment advances, and different words for one step share a rank, such as
// "prepare" and "deploying" at 8. Failed, canceled, stopped and unknown stages get 0.
TEST(RecordVocabulary, StageRanks) {
  // Outer white space and letter case are ignored, so "  Health_CHECK \n" ranks 14 like "waiting".
  // Inner spaces are not turned into underscores: "loading_weights" is 11, but "loading weights"
  // is unknown and gives 0.
  const std::pair<std::string_view, int> cases[] = {
      {"queued", 1},
      {"checking", 2},
      {"stopping", 3},
      {"downloading", 4},
      {"verifying", 5},
      {"transferring", 6},
      {"loading", 7},
      {"prepare", 8},
      {"deploying", 8},
      {"pulling", 9},
      {"preparing_cache", 9},
      {"restoring_cache", 9},
      {"starting", 10},
      {"loading_weights", 11},
      {"initializing_kv", 12},
      {"compiling_kernels", 13},
      {"waiting", 14},
      {"  Health_CHECK \n", 14},
      {"ready", 15},
      {"succeeded", 15},
      {"completed", 15},
      {"failed", 0},
      {"canceled", 0},
      {"stopped", 0},
      {"", 0},
      {"loading weights", 0},
  };
  for (const auto& [stage, rank] : cases)
    EXPECT_EQ(deploymentStageRank(stage), rank) << '"' << stage << '"';
}

TEST(RecordVocabulary, StatusRules) {
  struct Case {
    std::string_view status;
    bool refuses, blocks, requeued;
  };
  // The three rules are independent and not opposites of each other. "succeeded" refuses updates
  // and is still requeued by a deployment, while "stopped" is requeued without refusing updates.
  const Case cases[] = {
      {"queued", false, true, false},   {"deploying", false, true, false},
      {"starting", false, true, false}, {"succeeded", true, false, true},
      {"failed", true, false, false},   {"canceled", true, false, false},
      {"stopped", false, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(statusRefusesUpdates(c.status), c.refuses) << c.status;
    EXPECT_EQ(statusBlocksDeployment(c.status), c.blocks) << c.status;
    EXPECT_EQ(statusRequeuedByDeployment(c.status), c.requeued) << c.status;
  }
}

TEST(RecordText, PublicServiceTextHidesInternalNames) {
  // Two different internal names map to the same display name, inside a path as well as in running
  // text, and repeated occurrences are replaced too. Text without such a name comes back
  // unchanged.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"正在停止 kestrelrun-vela38-uncensored 服务", "正在停止 Vela 3.8 27B 服务"},
      {"/models/vela3.8-27b-uncensored-mlx4-dflash2/x and kestrelrun-vela38-uncensored, "
       "kestrelrun-vela38-uncensored",
       "/models/Vela 3.8 27B/x and Vela 3.8 27B, Vela 3.8 27B"},
      {"部署成功", "部署成功"},
      {"", ""},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(publicServiceText(in), want);
}

TEST(RecordText, LogEntryTextFromRecordState) {
  struct Case {
    std::string message, error, stage, want;  // want empty: nothing appended
  };
  // Message and error are trimmed and joined with a colon when both have text; one alone is used
  // as it is. The stage is only a fallback: " checking " gives "checking" when both are blank, and
  // a blank stage then gives no entry.
  const Case cases[] = {
      {"部署失败", "disk full", "failed", "部署失败: disk full"},
      {"  ", " disk full ", "failed", "disk full"},
      {"", "", " checking ", "checking"},
      {"正在启动", "", "starting", "正在启动"},
      {"", "", " ", ""},
      {"启动 kestrelrun-vela38-uncensored", "", "starting", "启动 Vela 3.8 27B"},
  };
  for (const auto& c : cases) {
    DeploymentRecord r;
    r.Message = c.message;
    r.Error = c.error;
    r.Stage = c.stage;
    // Taken before the call, so it is a lower bound for the timestamp that the entry receives.
    Time before = Time::now();
    appendDeploymentLog(r);
    if (c.want.empty()) {
      EXPECT_TRUE(r.Logs.empty()) << c.message;
      continue;
    }
    ASSERT_EQ(r.Logs.size(), 1u) << c.message;
    EXPECT_EQ(r.Logs[0].Message, c.want);
    EXPECT_GE(r.Logs[0].Timestamp, before);
  }
}

TEST(RecordLog, KeepsTheNewest2000Entries) {
  DeploymentRecord r;
  // Fills the log exactly to its limit, where nothing may be dropped yet; "entry 1" must still be
  // in front.
  for (int i = 1; i <= 2000; ++i)
    appendDeploymentLogText(r, "entry " + std::to_string(i));
  ASSERT_EQ(r.Logs.size(), 2000u);
  EXPECT_EQ(r.Logs.front().Message, "entry 1");

  // One entry over the limit pushes out the oldest, so the size stays at 2000 and the front moves
  // to "entry 2".
  appendDeploymentLogText(r, "entry 2001");
  ASSERT_EQ(r.Logs.size(), 2000u);
  EXPECT_EQ(r.Logs.front().Message, "entry 2");
  EXPECT_EQ(r.Logs.back().Message, "entry 2001");

  // Text of white space alone adds nothing; otherwise the last entry would change and "entry 2"
  // would be pushed out.
  appendDeploymentLogText(r, " \t ");
  EXPECT_EQ(r.Logs.back().Message, "entry 2001");
}

// Cleaning applies to the message, the error and the log messages of the copy, while the original
// keeps its internal names.
TEST(RecordClone, IsIndependentAndCleaned) {
  DeploymentRecord r = newDeploymentRecord("pebble");
  r.Message = "停止 kestrelrun-vela38-uncensored";
  r.Error = "open vela3.8-27b-uncensored-mlx4-dflash2: missing";
  r.DeviceName = "kestrelrun-vela38-uncensored";  // not a user text of the record: kept
  r.Logs = {{Time::now(), "kestrelrun-vela38-uncensored 已停止"}};
  r.Files = {{"target", "a", "done", 1, 1, 100}};
  r.ProtectedProcessIDs = {"p1"};

  DeploymentRecord copy = cloneDeploymentRecord(r);
  EXPECT_EQ(copy.Message, "停止 Vela 3.8 27B");
  EXPECT_EQ(copy.Error, "open Vela 3.8 27B: missing");
  EXPECT_EQ(copy.DeviceName, "kestrelrun-vela38-uncensored");
  EXPECT_EQ(copy.Logs[0].Message, "Vela 3.8 27B 已停止");

  // Changes the copy both by growing its lists and by editing elements in place, so a list or
  // element still shared with the original would show in the checks that follow.
  copy.Logs.push_back({Time::now(), "x"});
  copy.Logs[0].Message = "changed";
  copy.Files[0].Name = "b";
  copy.ProtectedProcessIDs.push_back("p2");
  EXPECT_EQ(r.Logs.size(), 1u);
  EXPECT_EQ(r.Logs[0].Message, "kestrelrun-vela38-uncensored 已停止");
  EXPECT_EQ(r.Files[0].Name, "a");
  EXPECT_EQ(r.ProtectedProcessIDs.size(), 1u);
  EXPECT_EQ(r.Message, "停止 kestrelrun-vela38-uncensored");
}

}  // namespace
}  // namespace dsx
