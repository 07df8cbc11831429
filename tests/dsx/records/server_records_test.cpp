// The records as the Server holds them: start-up, shutdown, the API key setting, and a writer
// killed at random moments.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "dsx/records/records_file.hpp"
#include "dsx/server.hpp"
#include "support/test_support.hpp"

namespace dsx {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

using testing::readFile;
using testing::writeFile;

std::unique_ptr<Server> newServer(const TempDir& dir) {
  auto s = NewServer("", dir.path());
  if (!s) ADD_FAILURE() << s.error().text();
  return s ? std::move(*s) : nullptr;
}

TEST(DeploymentRecordsServer, CloseWritesTheRecordsFileEveryTime) {
  TempDir dir;
  auto s = newServer(dir);
  ASSERT_TRUE(s);
  EXPECT_FALSE(fs::exists(s->dataPath())) << "no file until something changes";
  s->records().edit([&](RecordStore& store) {
    auto r = std::make_shared<DeploymentRecord>(newDeploymentRecord(s->apiKey()));
    r->ID = "r1";
    store.records()[r->ID] = r;
  });
  s->Close();
  auto decoded = decodeRecordsFile(readFile(s->dataPath()));
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->size(), 1u);
  EXPECT_EQ((*decoded)[0].ID, "r1");

  fs::remove(s->dataPath());
  s->Close();
  EXPECT_TRUE(fs::exists(s->dataPath()));
}

TEST(DeploymentRecordsServer, APIKeySettingIsForcedOntoStoredRecords) {
  const char* record = R"([{"id":"a","modelId":"vela-3.8-27b-uncensored","apiKey":"pebble",)"
                       R"("modelProvider":"modelscope","startedAt":"2025-01-01T00:00:00Z"}])";
  struct Case {
    const char* setting;  // nullptr: unset
    std::string want;
    bool rewritten;
  };
  const Case cases[] = {
      {nullptr, "pebble", false},
      {"  ", "pebble", false},
      {"s3cret-key", "s3cret-key", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting ? c.setting : "(unset)");
    ScopedEnv env("VELA_API_KEY", c.setting);
    TempDir dir;
    writeFile(dir.path() + "/deployments.json", record);
    auto s = newServer(dir);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->apiKey(), c.want);
    EXPECT_EQ(newDeploymentRecord(s->apiKey()).APIKey, c.want);
    EXPECT_EQ(s->records().copy("a")->APIKey, c.want);
    EXPECT_EQ(readFile(s->dataPath()) != record, c.rewritten);
  }
}

TEST(DeploymentRecordsServer, StartUpFailsOnAMalformedFile) {
  TempDir dir;
  writeFile(dir.path() + "/deployments.json", "");
  auto s = NewServer("", dir.path());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().text().starts_with("parse deployment records: ")) << s.error().text();

  // The process reports it and ends with status 1.
  std::string err = dir.path() + "/stderr.txt";
  std::string cmd = std::string(DSX_BINARY) + " -port 0 -data-dir '" + dir.path() + "' 2>'" + err +
                    "' </dev/null >/dev/null";
  int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(readFile(err).find("parse deployment records: "), std::string::npos) << readFile(err);
}

// ---- crash safety -------------------------------------------------------------------------------

constexpr int kCrashRecords = 3;

std::string crashID(int j) {
  return "rec-" + std::to_string(j);
}

// Step k of the writer changes record k % 3: CurrentBytes = k and message "step k". So the state
// after step k is known from k alone. Writes one byte to ready once it has loaded the file.
[[noreturn]] void runWriter(const std::string& dir, int ready) {
  auto s = NewServer("", dir);
  if (!s) ::_exit(2);
  int64_t k = 0;
  (*s)->records().any([&](const DeploymentRecord& r) {
    k = std::max(k, r.CurrentBytes);
    return false;
  });
  auto step = [&] {
    ++k;
    (*s)->records().update(crashID(static_cast<int>(k % kCrashRecords)), [k](DeploymentRecord& r) {
      r.CurrentBytes = k;
      r.Message = "step " + std::to_string(k);
    });
  };
  // Ready once one update is on disk: a slow start (a sanitizer, a loaded machine) still leaves
  // every kill a stream of updates to land in.
  step();
  if (::write(ready, "r", 1) != 1) ::_exit(3);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline)
    step();
  ::_exit(0);
}

// The step whose complete state the file holds; fails the test when it holds none.
int64_t checkCompleteState(const std::string& text) {
  auto decoded = decodeRecordsFile(text);
  EXPECT_TRUE(decoded) << (decoded ? "" : decoded.error().text());
  if (!decoded) return -1;
  EXPECT_EQ(decoded->size(), size_t(kCrashRecords));
  // Byte for byte the writer's output for what it holds: nothing torn or appended.
  std::vector<const DeploymentRecord*> ordered;
  for (const auto& r : *decoded)
    ordered.push_back(&r);
  EXPECT_EQ(encodeRecordsFile(ordered), text);

  int64_t k = 0;
  for (const auto& r : *decoded)
    k = std::max(k, r.CurrentBytes);
  for (const auto& r : *decoded) {
    int j = std::stoi(r.ID.substr(4));
    int64_t last = k - ((k - j) % kCrashRecords + kCrashRecords) % kCrashRecords;
    if (last < 1) last = 0;
    EXPECT_EQ(r.CurrentBytes, last) << r.ID << " at step " << k;
    if (last == 0) continue;
    EXPECT_EQ(r.Message, "step " + std::to_string(last));
    EXPECT_EQ(r.Logs.back().Message, "step " + std::to_string(last));
    if (last > kCrashRecords && r.Logs.size() > 1) {
      EXPECT_EQ(r.Logs[r.Logs.size() - 2].Message, "step " + std::to_string(last - kCrashRecords));
    }
  }
  return k;
}

TEST(RecordFileCrash, AKilledWriterAlwaysLeavesOneCompleteState) {
  TempDir dir;
  {
    auto s = newServer(dir);
    ASSERT_TRUE(s);
    s->records().edit([&](RecordStore& store) {
      for (int j = 0; j < kCrashRecords; ++j) {
        auto r = std::make_shared<DeploymentRecord>(newDeploymentRecord(s->apiKey()));
        r->ID = crashID(j);
        r->ModelProvider = "modelscope";
        // "stopped" takes updates and is not taken up again when the service starts.
        r->Status = "stopped";
        r->Stage = "stopped";
        r->StartedAt = Time::fromUnix(1740816930 + j);
        r->TotalBytes = int64_t(1) << 40;
        // Some bulk, so that kills also land in the middle of writing.
        for (int i = 0; i < 20; ++i)
          r->Logs.push_back(
              {Time::fromUnix(1740816930, i), "正在下载模型文件 " + std::to_string(i)});
        store.records()[r->ID] = r;
      }
    });
    ASSERT_TRUE(s->records().flush());
  }
  const std::string path = dir.path() + "/deployments.json";

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delayMicros(0, 10000);
  int64_t previous = 0;
  for (int kill = 0; kill < 60; ++kill) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) runWriter(dir.path(), ready[1]);
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "writer failed to start";
    ::close(ready[0]);
    // Kill it somewhere in its stream of updates.
    std::this_thread::sleep_for(std::chrono::microseconds(delayMicros(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended on its own with " << status;

    int64_t step = checkCompleteState(readFile(path));
    ASSERT_GE(step, previous) << "the file went back after kill " << kill;
    previous = step;
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(previous, 0) << "the writer never completed an update";
}

}  // namespace
}  // namespace dsx
