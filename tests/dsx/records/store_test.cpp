/*
 * Drives a record store against a real file in a temporary directory, then looks at both the
 * records in memory and the bytes on disk. Tests place records straight into the store's map, so a
 * record can start in any state, and then call updateLocked to see how a change is merged, or
 * flushLocked and load to see what reaches the file and comes back. Flushes go through a temporary
 * file beside the real one, so some tests check that it is gone afterwards. The last test needs no
 * store and runs the identity refresh on bare records.
 */
#include "dsx/records/store.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/atomic_file.hpp"
#include "dsx/records/records_file.hpp"
#include "support/test_support.hpp"

namespace dsx {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

using testing::readFile;
using testing::writeFile;

std::string encodeOne(const DeploymentRecord& r) {
  return json::encode(json::toJSON(r));
}

class RecordStoreTest : public ::testing::Test {
 protected:
  std::string path() const { return dir_.path() + "/deployments.json"; }

  // Stores the record directly in the map, which skips the merge rules of updateLocked and writes
  // no file. A record with the same ID is replaced, so a reference from an earlier call with that
  // ID must not be used afterwards.
  DeploymentRecord& put(DeploymentRecord r) {
    auto shared = std::make_shared<DeploymentRecord>(std::move(r));
    store_.records()[shared->ID] = shared;
    return *shared;
  }

  // A record in the middle of its pipeline.
  static DeploymentRecord transferring(std::string id) {
    DeploymentRecord r = newDeploymentRecord("pebble");
    r.ID = std::move(id);
    r.ModelProvider = "modelscope";
    r.Status = "deploying";
    r.Stage = "transferring";
    r.Message = "传输中";
    r.StartedAt = Time::now().addSeconds(-10);
    r.Progress = 45;
    r.PhaseProgress = 50;
    r.CurrentBytes = 500;
    r.TotalBytes = 1000;
    return r;
  }

  // Must stay above store_: members are built in declaration order, and the initializer of store_
  // calls path(), which reads dir_.
  TempDir dir_;
  RecordStore store_{path(), "pebble"};
};

// ---- updateRecord -------------------------------------------------------------------------------

TEST_F(RecordStoreTest, UpdateKeepsTheRecordsInvariants) {
  struct Case {
    const char* name;
    RecordChange setup;  // applied directly before the update, may be empty
    RecordChange change;
    std::string stage, message;
    int progress, phase;
    int64_t currentBytes;
    std::vector<std::string> logs;  // entries the update appends
  };
  auto none = RecordChange{};
  const Case cases[] = {
      {"late report from an earlier stage keeps stage, message and phase, takes counters",
       none,
       [](DeploymentRecord& r) {
         // Downloading ranks before transferring, so stage, message and phase stay, and progress
         // stays at 45 instead of 20. The total differs from the stored 1000, which marks another
         // transfer, so 100 bytes replace 500 although that is lower.
         r.Stage = "downloading";
         r.Message = "下载中";
         r.PhaseProgress = 10;
         r.Progress = 20;
         r.CurrentBytes = 100;
         r.TotalBytes = 2000;
         r.CompletedFiles = 3;
       },
       "transferring",
       "传输中",
       45,
       50,
       100,
       {}},
      {"late report with the same transfer keeps its bytes",
       none,
       [](DeploymentRecord& r) {
         r.Stage = "downloading";
         // The total is still 1000, so this counts as the same transfer and 100 cannot replace
         // 500.
         r.CurrentBytes = 100;
       },
       "transferring",
       "传输中",
       45,
       50,
       500,
       {}},
      {"same stage: phase and bytes of the same transfer never fall",
       none,
       [](DeploymentRecord& r) {
         r.PhaseProgress = 30;
         r.CurrentBytes = 400;
       },
       "transferring",
       "传输中",
       45,
       50,
       500,
       {}},
      {"same stage: a new transfer may start lower",
       none,
       [](DeploymentRecord& r) {
         r.PhaseProgress = 60;
         r.CurrentBytes = 10;
         // A total of 3000 in place of 1000 is what lets the byte count drop from 500 to 10.
         r.TotalBytes = 3000;
       },
       "transferring",
       "传输中",
       45,
       60,
       10,
       {}},
      {"later stage is taken with its lower phase",
       none,
       [](DeploymentRecord& r) {
         r.Stage = "loading";
         r.Message = "正在导入镜像";
         r.PhaseProgress = 5;
         r.Progress = 56;
       },
       "loading",
       "正在导入镜像",
       56,
       5,
       500,
       {"正在导入镜像"}},
      {"equal rank moves sideways",
       [](DeploymentRecord& r) {
         r.Stage = "prepare";
         r.PhaseProgress = 80;
       },
       [](DeploymentRecord& r) {
         // Neither stage is behind the other, so the move is accepted and the phase may drop from
         // 80 to 10. The message is untouched, yet the stage change alone adds a log entry that
         // repeats it.
         r.Stage = "deploying";
         r.PhaseProgress = 10;
       },
       "deploying",
       "传输中",
       45,
       10,
       500,
       {"传输中"}},
      {"progress never falls, even into failed",
       none,
       [](DeploymentRecord& r) {
         r.Status = "failed";
         r.Stage = "failed";
         r.Message = "部署失败";
         // The log entry joins message and error with a colon and shows the model's display name
         // where the error has its identifier.
         r.Error = "upload kestrelrun-vela38-uncensored: broken pipe";
         // Zero is refused and 45 stays, while the phase below does go to 0 because the stage
         // changed.
         r.Progress = 0;
         r.PhaseProgress = 0;
       },
       "failed",
       "部署失败",
       45,
       0,
       500,
       {"部署失败: upload Vela 3.8 27B: broken pipe"}},
      {"stopped is exempt from the stage guard",
       [](DeploymentRecord& r) {
         r.Status = "starting";
         r.Stage = "health_check";
         r.Message = "正在启动 AI 模型";
       },
       [](DeploymentRecord& r) {
         r.Status = "stopped";
         r.Stage = "stopped";
         r.Message = "AI 模型启动失败，模型文件已保留";
         r.PhaseProgress = 0;
       },
       "stopped",
       "AI 模型启动失败，模型文件已保留",
       45,
       0,
       500,
       {"AI 模型启动失败，模型文件已保留"}},
      {"values are clamped to 0..100",
       none,
       [](DeploymentRecord& r) {
         r.Progress = 250;
         r.PhaseProgress = 130;
       },
       "transferring",
       "传输中",
       100,
       100,
       500,
       {}},
      {"a stored progress above 100 counts as 100",
       [](DeploymentRecord& r) { r.Progress = 180; },
       [](DeploymentRecord& r) { r.Progress = 90; },
       "transferring",
       "传输中",
       100,
       50,
       500,
       {}},
      {"progress alone adds no log entry",
       none,
       [](DeploymentRecord& r) { r.Progress = 47; },
       "transferring",
       "传输中",
       47,
       50,
       500,
       {}},
      {"a new error adds one entry",
       none,
       [](DeploymentRecord& r) { r.Error = "retrying"; },
       "transferring",
       "传输中",
       45,
       50,
       500,
       {"传输中: retrying"}},
  };
  // put replaces r1 on every pass, so no case sees the result of the one before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeploymentRecord& r = put(transferring("r1"));
    // Writes to the record directly, so a case can start from a state that the merge rules would
    // not produce, such as a progress of 180.
    if (c.setup) c.setup(r);
    // One known entry takes index 0; the loop further down starts at 1 and so collects just what
    // the update appended.
    r.Logs = {{Time::fromUnix(1), "earlier"}};

    ASSERT_TRUE(store_.updateLocked("r1", c.change));
    EXPECT_EQ(r.Stage, c.stage);
    EXPECT_EQ(r.Message, c.message);
    EXPECT_EQ(r.Progress, c.progress);
    EXPECT_EQ(r.PhaseProgress, c.phase);
    EXPECT_EQ(r.CurrentBytes, c.currentBytes);
    std::vector<std::string> added;
    for (size_t i = 1; i < r.Logs.size(); ++i)
      added.push_back(r.Logs[i].Message);
    EXPECT_EQ(added, c.logs);
    EXPECT_NEAR(r.ElapsedSeconds, 10, 5);
  }
  // The change that was late still brought its file counter along.
  DeploymentRecord& r = put(transferring("r2"));
  ASSERT_TRUE(store_.updateLocked("r2", cases[0].change));
  EXPECT_EQ(r.CompletedFiles, 3);
  EXPECT_EQ(r.TotalBytes, 2000);
}

// A change to a finished or unknown record is turned down before it runs: updateLocked returns
// false, the callback is not called and the record still encodes to the same text.
TEST_F(RecordStoreTest, FinishedRecordsAndUnknownIDsAreNotChanged) {
  for (std::string status : {"failed", "canceled", "succeeded"}) {
    DeploymentRecord& r = put(transferring("r1"));
    r.Status = status;
    r.Logs = {{Time::fromUnix(1), "earlier"}};
    std::string before = encodeOne(r);
    bool called = false;
    EXPECT_FALSE(store_.updateLocked("r1", [&](DeploymentRecord& live) {
      called = true;
      live.Progress = 99;
    }));
    EXPECT_FALSE(called) << status;
    EXPECT_EQ(encodeOne(r), before) << status;
  }
  EXPECT_FALSE(store_.updateLocked("nope", [](DeploymentRecord&) {}));
  // put writes no file, so a file here could only come from one of the refused updates.
  EXPECT_FALSE(fs::exists(path())) << "nothing changed, nothing written";
}

// A step that waits out the host shows every try, and logs the wait once and its end once.
TEST_F(RecordStoreTest, AWaitForTheHostIsLoggedOnceAndItsEndAsGoingOn) {
  DeploymentRecord& r = put(transferring("r1"));
  r.Logs.clear();
  const std::string before = r.Message;
  for (int attempt = 2; attempt <= 4; ++attempt) {
    ASSERT_TRUE(store_.updateLocked("r1", [&](DeploymentRecord& live) {
      // The attempt number serves as both the delay and the try count, so the text differs on
      // every pass. The log still gets one line, because its entry leaves out the retry note in
      // brackets.
      live.Message = weatherMessage("与主程序的连接中断", "传输模型文件到算力舱", attempt, attempt);
    }));
    EXPECT_EQ(r.Message, "与主程序的连接中断，等待恢复后继续传输模型文件到算力舱（" +
                             std::to_string(attempt) + " 秒后第 " + std::to_string(attempt) +
                             " 次重试）");
  }
  // Going back to the message from before the wait is what ends it; the log marks this with a
  // prefix in front of that message.
  ASSERT_TRUE(store_.updateLocked("r1", [&](DeploymentRecord& live) { live.Message = before; }));
  std::vector<std::string> logged;
  for (const auto& entry : r.Logs)
    logged.push_back(entry.Message);
  EXPECT_EQ(logged,
            (std::vector<std::string>{"与主程序的连接中断，等待恢复后继续传输模型文件到算力舱",
                                      "已恢复，继续：" + before}));
  EXPECT_EQ(withoutRetryNote("准备模型服务（检查算力舱中的预构建镜像）"),
            "准备模型服务（检查算力舱中的预构建镜像）");
}

// A write cut short (here by a file-size limit, as a full disk would) leaves the previous
// complete file in place and no temporary file behind.
TEST_F(RecordStoreTest, AWriteCutShortLeavesThePreviousCompleteFile) {
  put(transferring("r1"));
  ASSERT_TRUE(store_.flushLocked());
  const std::string before = readFile(path());
  // 64 KiB of message makes the second file far larger than the limit set below, which leaves 1024
  // bytes over the first file's size.
  put(transferring("r2")).Message = std::string(64 * 1024, 'x');

  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Going over the size limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, the write fails with an error that the store can return.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered, since a process without privileges could not raise the hard
  // one again.
  small.rlim_cur = before.size() + 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is checked only after limit and handler are back: a failed ASSERT returns at once
  // and would leave the limit on for later tests in this process.
  auto written = store_.flushLocked();
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);

  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().text().starts_with("write " + temporaryFileFor(path()) + ": "))
      << written.error().text();
  EXPECT_EQ(readFile(path()), before);
  EXPECT_FALSE(fs::exists(temporaryFileFor(path())));
  ASSERT_TRUE(store_.flushLocked()) << "the next write catches up";
  EXPECT_EQ(decodeRecordsFile(readFile(path()))->size(), 2u);
}

// ---- the file -----------------------------------------------------------------------------------

// Texts that exercise every escaping rule of the file's encoder.
const std::vector<std::string>& awkwardTexts() {
  // Built once and returned by reference. The malformed entries fail in different ways: C3 28 has
  // a wrong second byte, C0 AF encodes a slash in too many bytes, ED A0 80 is half of a surrogate
  // pair, and E4 BD stops after two of three bytes.
  static const std::vector<std::string> texts = {
      "plain",
      "部署失败：连接中断",
      "quote \" backslash \\ slash /",
      "<script>&amp;</script>",
      std::string("ctl \x01\x08\t\n\x0b\x0c\r\x1f\x7f end"),
      "line\xE2\x80\xA8sep\xE2\x80\xA9para",
      "emoji \xF0\x9F\x9A\x80 and \xE2\x82\xAC",
      "bad \xC3\x28 utf8",
      "overlong \xC0\xAF and surrogate \xED\xA0\x80",
      "truncated \xE4\xBD",
      "kestrelrun-vela38-uncensored at /data/vela3.8-27b-uncensored-mlx4-dflash2",
  };
  return texts;
}

// Times at the edges of the file's time formatting.
const std::vector<Time>& awkwardTimes() {
  static const std::vector<Time> times = {
      Time(),                                     // zero time: 0001-01-01T00:00:00Z
      Time::fromUnix(0),                          // 1970-01-01
      Time::fromUnix(-1, 5),                      // before 1970, a fraction of 1 ns
      Time::fromUnix(951782400, 120'000'000),     // 2000-02-29, trailing zeros dropped
      Time::fromUnix(4107542399, 100),            // 2100-02-28T23:59:59 (no leap day)
      Time::fromUnix(253402300799, 999'999'999),  // 9999-12-31T23:59:59.999999999
  };
  return times;
}

TEST_F(RecordStoreTest, FileIsTheIndentedFormOfCleanedCopiesOldestFirst) {
  const auto& texts = awkwardTexts();
  for (size_t i = 0; i < texts.size(); ++i) {
    DeploymentRecord r = transferring("id" + std::to_string(i));
    // Each record starts a minute before the one added before it, so the file order is the reverse
    // of insertion, and no two start times tie.
    r.StartedAt = Time::fromUnix(1740816930 - static_cast<int64_t>(i) * 60, 123'000'000);
    r.Message = texts[i];
    r.Error = texts[(i + 1) % texts.size()];
    r.DeviceName = texts[(i + 2) % texts.size()];
    // Tenths have no exact binary form, for example 0.1 * 3 gives 0.30000000000000004, so this
    // also tests how fractions are printed.
    r.ElapsedSeconds = 0.1 * static_cast<double>(i);
    r.UserID = i % 2 ? "user-a" : "";
    r.Files = {{"target", texts[i], "downloading", 1, 2, 50}};
    // Set so that the reload further down can show that neither this flag nor the process list
    // comes back from the file.
    r.StopExisting = true;
    r.ProtectedProcessIDs = {"p"};
    for (const auto& t : texts)
      r.Logs.push_back({Time::fromUnix(1740816930, static_cast<int64_t>(i)), t});
    for (const auto& t : awkwardTimes())
      r.Logs.push_back({t, "at"});
    put(std::move(r));
  }
  ASSERT_TRUE(store_.flushLocked());

  std::vector<PersistedDeploymentRecord> want;
  for (const auto& [id, r] : store_.records()) {
    PersistedDeploymentRecord p;
    static_cast<DeploymentRecord&>(p) = cloneDeploymentRecord(*r);
    want.push_back(std::move(p));
  }
  std::sort(want.begin(), want.end(),
            [](const auto& a, const auto& b) { return a.StartedAt < b.StartedAt; });
  const std::string file = readFile(path());
  EXPECT_EQ(file, json::encodeIndented(json::toJSON(want)) + "\n");
  for (const char* key : {"\"message\": \"kestrelrun", "\"error\": \"kestrelrun"})
    EXPECT_EQ(file.find(key), std::string::npos) << key;
  EXPECT_NE(file.find("\"deviceName\": \"kestrelrun"), std::string::npos) << "not a cleaned text";

  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(temporaryFileFor(path())));

  // Loading gives the same records back, and writing them again the same bytes.
  RecordStore again(path(), "pebble");
  ASSERT_TRUE(again.load());
  ASSERT_EQ(again.records().size(), want.size());
  for (const auto& w : want) {
    auto r = again.find(w.ID);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->UserID, w.UserID);
    EXPECT_FALSE(r->StopExisting);
    EXPECT_TRUE(r->ProtectedProcessIDs.empty());
  }
  // Without this, a flush that wrote nothing would leave the old bytes and still pass the
  // comparison.
  fs::remove(path());
  ASSERT_TRUE(again.flushLocked());
  EXPECT_EQ(readFile(path()), file);
}

TEST_F(RecordStoreTest, EmptyStoreWritesAnEmptyArray) {
  ASSERT_TRUE(store_.flushLocked());
  EXPECT_EQ(readFile(path()), "[]\n");
  ASSERT_TRUE(store_.load());
  EXPECT_TRUE(store_.records().empty());
}

TEST_F(RecordStoreTest, FileStaysOwnerOnlyOverALeftoverTemporaryFile) {
  // The file holds the API key; a leftover temporary file with wider bits must not pass them on.
  std::ofstream(temporaryFileFor(path())) << "partial";
  // Set explicitly, since the mode of the file just created depends on the process umask.
  ASSERT_EQ(::chmod(temporaryFileFor(path()).c_str(), 0644), 0);
  ASSERT_TRUE(store_.flushLocked());
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The input mixes what load must repair, drop and settle: an outdated model and no provider in the
// first entry, a stopExisting flag and an unknown key beside them, and one ID used twice, where
// the later entry wins.
TEST_F(RecordStoreTest, LoadRefreshesOlderRecordsAndRewritesTheFile) {
  writeFile(path(), R"([
    {"id": "old", "modelId": "vela-3.5-27b", "apiKey": "pebble", "status": "deploying",
     "stage": "loading", "startedAt": "2025-01-01T00:00:00Z", "stopExisting": true,
     "somethingNew": {"x": 1}, "userId": "u1", "progress": 10},
    {"id": "dup", "modelId": "vela-3.8-27b-uncensored", "apiKey": "pebble",
     "modelProvider": "huggingface", "message": "first", "startedAt": "2025-01-02T00:00:00Z"},
    {"id": "dup", "modelId": "vela-3.8-27b-uncensored", "apiKey": "pebble",
     "modelProvider": "huggingface", "message": "second", "startedAt": "2025-01-03T00:00:00Z"}
  ])");
  ASSERT_TRUE(store_.load());
  ASSERT_EQ(store_.records().size(), 2u);
  auto old = store_.find("old");
  EXPECT_EQ(old->ModelID, "vela-3.8-27b-uncensored");
  EXPECT_EQ(old->APIKey, "pebble");
  EXPECT_EQ(old->ModelProvider, "modelscope");
  EXPECT_EQ(old->UserID, "u1");
  EXPECT_EQ(old->Status, "deploying") << "no status changes on load";
  EXPECT_FALSE(old->StopExisting);
  EXPECT_EQ(store_.find("dup")->Message, "second");
  EXPECT_EQ(store_.find("dup")->ModelProvider, "huggingface");

  // Written back at once, in the file's own form.
  std::vector<const DeploymentRecord*> ordered = {old.get(), store_.find("dup").get()};
  EXPECT_EQ(readFile(path()), encodeRecordsFile(ordered));
}

TEST_F(RecordStoreTest, LoadLeavesAnUpToDateFileAlone) {
  // One line without indentation, unlike what a flush writes, so any rewrite would show in the
  // bytes.
  const std::string compact =
      R"([{"id":"a","modelId":"vela-3.8-27b-uncensored","apiKey":"pebble",)"
      R"("modelProvider":"modelscope","startedAt":"2025-01-01T00:00:00Z"}])";
  writeFile(path(), compact);
  ASSERT_TRUE(store_.load());
  EXPECT_EQ(store_.records().size(), 1u);
  EXPECT_EQ(readFile(path()), compact);
}

TEST_F(RecordStoreTest, LoadErrors) {
  // No file: no records and nothing written.
  ASSERT_TRUE(store_.load());
  EXPECT_TRUE(store_.records().empty());
  EXPECT_FALSE(fs::exists(path()));

  const std::pair<std::string, std::string> malformed[] = {
      {"", "parse deployment records: "},
      {"[{\"id\": \"a\"", "parse deployment records: "},
      {"{\"id\": \"a\"}", "parse deployment records: "},
      {"[{\"id\": 5}]", "parse deployment records: "},
      {"[{\"startedAt\": \"yesterday\"}]", "parse deployment records: "},
  };
  for (const auto& [text, prefix] : malformed) {
    writeFile(path(), text);
    RecordStore s(path(), "pebble");
    auto st = s.load();
    ASSERT_FALSE(st) << text;
    EXPECT_TRUE(st.error().text().starts_with(prefix)) << st.error().text();
    EXPECT_NE(st.error().cause(), nullptr);
    EXPECT_EQ(readFile(path()), text) << "a bad file is never overwritten";
  }

  fs::remove(path());
  // A directory exists but cannot be read as a file, so load reports a read error, whereas the
  // missing file above counted as an empty store.
  fs::create_directory(path());
  RecordStore s(path(), "pebble");
  auto st = s.load();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("read deployment records: ")) << st.error().text();
}

// The return value reports whether a field had to change. Model and key are forced to the current
// ones, while a provider is replaced only when it is blank: two spaces become modelscope, but
// huggingface stays.
TEST(RecordIdentity, RefreshForcesTheCurrentIdentity) {
  struct Case {
    std::string modelID, apiKey, provider;
    bool changed;
    std::string wantProvider;
  };
  const Case cases[] = {
      {"vela-3.8-27b-uncensored", "pebble", "huggingface", false, "huggingface"},
      {"vela-3.5-27b", "pebble", "huggingface", true, "huggingface"},
      {"vela-3.8-27b-uncensored", "old-key", "modelscope", true, "modelscope"},
      {"vela-3.8-27b-uncensored", "pebble", "  ", true, "modelscope"},
      {"", "", "", true, "modelscope"},
  };
  for (const auto& c : cases) {
    DeploymentRecord r;
    r.ModelID = c.modelID;
    r.APIKey = c.apiKey;
    r.ModelProvider = c.provider;
    r.ModelName = "kept";
    EXPECT_EQ(refreshDeploymentModelIdentity(r, "pebble"), c.changed) << c.modelID << c.apiKey;
    EXPECT_EQ(r.ModelID, "vela-3.8-27b-uncensored");
    EXPECT_EQ(r.APIKey, "pebble");
    EXPECT_EQ(r.ModelProvider, c.wantProvider);
    EXPECT_EQ(r.ModelName, "kept");
  }
}

}  // namespace
}  // namespace dsx
