// What a user sees of a deployment, over real HTTP against the host-bridge simulator, sampled as
// often as a screen could poll: through a first deployment to a pod without the model files, the
// runtime image or its archive on the drive, every byte that moves shows in the percentages, each
// step says what it does, the service's own upload tells its speed and time left, nothing falls
// back; and a deployment that waits for another one's artifact work says so.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "dsx/catalog/model_artifacts.hpp"
#include "dsx/records/record.hpp"
#include "e2e/e2e_support.hpp"

namespace dsx {
namespace {

using namespace std::chrono_literals;
using testing::thorPod;

// One look at a record.
struct Sample {
  SteadyClock::time_point at;
  std::string status, stage, message;
  int64_t progress = 0, phase = 0, current = 0, total = 0, speed = 0, eta = 0;
};

Sample sampleOf(const json::Value& r) {
  auto num = [&r](const char* key) { return r.contains(key) ? r[key].get<int64_t>() : 0; };
  return {.at = SteadyClock::now(),
          .status = r["status"],
          .stage = r["stage"],
          .message = r["message"],
          .progress = num("progress"),
          .phase = num("phaseProgress"),
          .current = num("currentBytes"),
          .total = num("totalBytes"),
          .speed = num("speedBytesPerSecond"),
          .eta = num("etaSeconds")};
}

bool ended(const std::string& status) {
  return status == kStatusSucceeded || status == kStatusFailed || status == kStatusCanceled;
}

bool isASCII(const std::string& text) {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

struct ProgressTruthTest : ::testing::Test, testing::ServiceWithSimulator {
  testing::HttpResult post(const std::string& body) {
    return testing::httpRequest("POST", http->url("/api/v1/deployments"), body,
                                {"Content-Type: application/json", "X-QV-User-ID: alice"});
  }

  // Polls every record of ids every `every` until all have ended (at most `limit`).
  std::map<std::string, std::vector<Sample>> follow(const std::vector<std::string>& ids,
                                                    SteadyClock::duration every,
                                                    SteadyClock::duration limit) {
    std::map<std::string, std::vector<Sample>> seen;
    for (auto until = SteadyClock::now() + limit;; std::this_thread::sleep_for(every)) {
      if (SteadyClock::now() > until) {
        ADD_FAILURE() << "the deployments did not end";
        return seen;
      }
      bool all = true;
      for (const auto& id : ids) {
        auto got = get("/api/v1/deployments/" + id, "alice");
        auto r = json::parse(got.body);
        if (got.status != 200 || !r) {
          ADD_FAILURE() << got.status << " " << got.body;
          return seen;
        }
        seen[id].push_back(sampleOf(*r));
        all = all && ended(seen[id].back().status);
      }
      if (all) return seen;
    }
  }
};

// Checks what must hold of every run: nothing falls back, every stage is a word of the record's
// vocabulary, every text is one of ours (no host message passed through), and bytes that move
// show in the percentages: a record whose byte count moved by a few percent of its step since an
// earlier look, in the same step, shows a different percentage too.
void expectTruthful(const std::vector<Sample>& samples) {
  for (size_t i = 0; i < samples.size(); ++i) {
    const Sample& s = samples[i];
    EXPECT_GT(deploymentStageRank(s.stage), 0) << s.stage;
    EXPECT_FALSE(s.message.empty() || isASCII(s.message)) << s.stage << ": " << s.message;
    if (i == 0) continue;
    const Sample& before = samples[i - 1];
    EXPECT_GE(s.progress, before.progress) << before.message << " -> " << s.message;
    EXPECT_GE(deploymentStageRank(s.stage), deploymentStageRank(before.stage))
        << before.stage << " -> " << s.stage;
  }
  for (size_t a = 0; a < samples.size(); ++a) {
    for (size_t b = a + 1; b < samples.size(); ++b) {
      const Sample &x = samples[a], &y = samples[b];
      if (y.stage != x.stage || y.total != x.total || y.total <= 0) break;
      if (y.current - x.current < y.total / 25) continue;
      EXPECT_TRUE(y.progress != x.progress || y.phase != x.phase)
          << "bytes " << x.current << " -> " << y.current << " of " << y.total << " in " << y.stage
          << " (" << y.message << ") under " << y.progress << "/" << y.phase << "%";
      break;
    }
  }
}

// The samples with this message, and how many different phase percentages they showed.
std::vector<Sample> withMessage(const std::vector<Sample>& samples, std::string_view message) {
  std::vector<Sample> out;
  for (const auto& s : samples)
    if (s.message == message) out.push_back(s);
  return out;
}
size_t distinctPhases(const std::vector<Sample>& samples) {
  std::set<int64_t> phases;
  for (const auto& s : samples)
    phases.insert(s.phase);
  return phases.size();
}

TEST_F(ProgressTruthTest, AFirstDeploymentShowsEveryStepAsItHappens) {
  testing::ScopedEnv mount("VELA_NETWORK_DRIVE_MOUNT", drive.path().c_str());
  // No image in the pod and no archive on the drive; the drive holds no model file either, so
  // every one is downloaded first. The pod holds the weight files, so the upload moves the small
  // ones, reported as often as every 20 ms.
  auto pod = thorPod("EMPTY", testing::processLoopback(201));
  testing::installWeightFiles(pod);
  auto files = modelArtifacts("modelscope");
  ASSERT_TRUE(files);
  sim::Scenario sc;
  sc.Users = {{.ID = "alice", .Pods = {pod}}};
  Timings timings = testing::quickTimings();
  timings.uploadProgressEvery = 20ms;
  start(sc, timings, 5);

  auto created = post(R"({"serialNumber":"EMPTY"})");
  ASSERT_EQ(created.status, 202) << created.body;
  const std::string id = json::parse(created.body).value()["id"];
  auto samples = follow({id}, 20ms, 300s)[id];
  ASSERT_FALSE(samples.empty());
  ASSERT_EQ(samples.back().status, kStatusSucceeded) << samples.back().message;
  expectTruthful(samples);

  // The upload to the pod, once the files are on the drive: stage "transferring", saying so,
  // with its speed and the time left while bytes are still to go. (It begins where the stage
  // first says so: the short landmark between download and upload may fall between samples.)
  auto downloaded = std::find_if(samples.begin(), samples.end(),
                                 [](const Sample& s) { return s.stage == kStageTransferring; });
  ASSERT_NE(downloaded, samples.end());
  std::vector<Sample> upload;
  for (auto it = downloaded + 1; it != samples.end(); ++it) {
    if (it->total == files->TotalSize && it->current != (it - 1)->current) upload.push_back(*it);
  }
  ASSERT_FALSE(upload.empty());
  bool timed = false;
  for (const auto& s : upload) {
    EXPECT_EQ(s.stage, kStageTransferring);
    EXPECT_EQ(s.message, "网盘 → 算力舱：传输模型文件");
    if (s.eta > 0) {
      EXPECT_GT(s.speed, 0);
    }
    timed = timed || (s.speed > 0 && s.eta > 0);
  }
  EXPECT_TRUE(timed);

  // The archive downloaded onto the drive, then copied into the pod: each says so, and moves.
  auto download = withMessage(samples, "下载运行镜像归档到网盘");
  auto copy = withMessage(samples, "网盘 → 算力舱：传输运行镜像");
  EXPECT_GE(distinctPhases(download), 2u);
  EXPECT_GE(distinctPhases(copy), 2u);
  // The copy counts its own bytes from the start, not the download's that came before.
  if (!copy.empty()) {
    EXPECT_LT(copy.front().current, copy.front().total);
  }
  for (const auto& s : download)
    EXPECT_EQ(s.stage, kStageLoading);
  for (const auto& s : copy)
    EXPECT_EQ(s.stage, kStageLoading);
  // One message per piece of the image's work, in the order it is done: none comes back.
  std::vector<std::string> shown;
  for (const auto& s : samples) {
    if (s.stage == kStageLoading && (shown.empty() || shown.back() != s.message))
      shown.push_back(s.message);
  }
  for (size_t a = 0; a < shown.size(); ++a) {
    for (size_t b = a + 1; b < shown.size(); ++b)
      EXPECT_NE(shown[a], shown[b]) << "the image step's message came back: " << shown[b];
  }

  // Speed and time left only while bytes move: none during the start-up, none at the end.
  for (const auto& s : samples) {
    if (deploymentStageRank(s.stage) >= deploymentStageRank(kStageStarting)) {
      EXPECT_EQ(s.speed, 0) << s.stage;
      EXPECT_EQ(s.eta, 0) << s.stage;
    }
  }
}

TEST_F(ProgressTruthTest, ADeploymentWaitingForAnothersArtifactWorkSaysSo) {
  testing::ScopedEnv mount("VELA_NETWORK_DRIVE_MOUNT", drive.path().c_str());
  sim::ScenarioUser alice{.ID = "alice"};
  for (int i = 1; i <= 2; ++i) {
    auto pod = thorPod("POD" + std::to_string(i), testing::processLoopback(210 + i));
    testing::installModel(pod);
    alice.Pods.push_back(pod);
  }
  sim::Scenario sc;
  sc.Users = {alice};
  start(sc, testing::quickTimings(), 100);
  // Whichever deployment goes first holds the artifact work for two seconds.
  ASSERT_TRUE(simulator->faults().add({.Method = "POST",
                                       .Path = "/model-host/v1/devices/*/artifacts/status",
                                       .DelayMs = 2000,
                                       .Times = 1}));

  auto created = post(R"({"serialNumbers":["POD1","POD2"]})");
  ASSERT_EQ(created.status, 202) << created.body;
  auto records = json::parse(created.body).value()["records"];
  ASSERT_EQ(records.size(), 2u);
  std::vector<std::string> ids = {records[0]["id"], records[1]["id"]};
  auto seen = follow(ids, 20ms, 120s);

  size_t waited = 0;
  for (const auto& id : ids) {
    const auto& samples = seen[id];
    ASSERT_FALSE(samples.empty());
    EXPECT_EQ(samples.back().status, kStatusSucceeded) << samples.back().message;
    expectTruthful(samples);
    auto waiting = withMessage(samples, "等待其他部署完成模型传输");
    if (waiting.empty()) continue;
    ++waited;
    for (const auto& s : waiting) {
      EXPECT_EQ(s.status, kStatusDeploying);
      EXPECT_EQ(s.stage, kStageDownloading);
    }
    // It waited for as long as the other one held the work, then went its own way.
    EXPECT_GE(waiting.back().at - waiting.front().at, 1s);
    EXPECT_NE(samples.back().message, "等待其他部署完成模型传输");
  }
  EXPECT_EQ(waited, 1u);
}

}  // namespace
}  // namespace dsx
