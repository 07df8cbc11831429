// The records as the service shares them: a change is on disk when its call returns, a failed
// write keeps it in memory, the file never goes back to an older state, and readers do not wait
// while the file is being written.
#include "dsx/records/shared_records.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "core/atomic_file.hpp"
#include "dsx/records/records_file.hpp"
#include "support/test_support.hpp"

namespace dsx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::readFile;
using testing::TempDir;

class SharedRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    records_.edit([](RecordStore& store) {
      auto r = std::make_shared<DeploymentRecord>(newDeploymentRecord("pebble"));
      r->ID = "r1";
      r->UserID = "u1";
      r->Status = "deploying";
      r->Stage = "transferring";
      store.records()[r->ID] = r;
    });
  }

  std::string path() const { return dir_.path() + "/deployments.json"; }
  int fileProgress() const { return (*decodeRecordsFile(readFile(path())))[0].Progress; }
  bool setProgress(int progress) {
    return records_.update("r1", [&](DeploymentRecord& r) { r.Progress = progress; });
  }

  TempDir dir_;
  SharedRecords records_{path(), "pebble", 250ms};
};

TEST_F(SharedRecordsTest, AnUpdateIsOnDiskWhenItReturnsAndStaysInMemoryWhenTheWriteFails) {
  ASSERT_TRUE(setProgress(47));
  EXPECT_EQ(fileProgress(), 47);

  // A directory in the temporary file's place makes every write fail.
  fs::create_directory(temporaryFileFor(path()));
  ASSERT_TRUE(setProgress(60));
  EXPECT_EQ(records_.copy("r1")->Progress, 60);
  EXPECT_EQ(fileProgress(), 47) << "old file intact";
  EXPECT_FALSE(records_.flush());

  fs::remove(temporaryFileFor(path()));
  ASSERT_TRUE(setProgress(61));
  EXPECT_EQ(fileProgress(), 61) << "the next write catches up";
}

TEST_F(SharedRecordsTest, TheFileNeverGoesBackToAnOlderSnapshot) {
  RecordsFileWriter writer(path());
  auto older = writer.take("older");
  auto newer = writer.take("newer");
  ASSERT_TRUE(writer.write(newer));
  ASSERT_TRUE(writer.write(older)) << "nothing to do: the file holds more";
  EXPECT_EQ(readFile(path()), "newer");
}

// An edit journals what it changed whichever way it reached the record, a const view of the map
// (which still leads to live records) included, and only what it changed.
TEST_F(SharedRecordsTest, AnEditJournalsEveryChangeHoweverItReachedTheRecord) {
  records_.edit([](RecordStore& store) {
    auto r = std::make_shared<DeploymentRecord>(newDeploymentRecord("pebble"));
    r->ID = "r2";
    r->UserID = "u2";
    store.records()[r->ID] = r;
  });
  struct Case {
    const char* name;
    std::function<void(RecordStore&)> edit;
    std::vector<std::string> journaled;  // "<record>:<kind>" in order
  };
  const std::vector<Case> cases = {
      {"found", [](RecordStore& s) { s.find("r1")->DeviceName = "a"; }, {"r1:record"}},
      {"updated",
       [](RecordStore& s) { s.updateLocked("r2", [](DeploymentRecord& r) { r.Error = "e"; }); },
       {"r2:record"}},
      {"through the const map",
       [](RecordStore& s) {
         const RecordStore& view = s;
         view.records().at("r2")->DeviceName = "b";
       },
       {"r2:record"}},
      {"found, nothing changed", [](RecordStore& s) { (void)s.find("r1"); }, {}},
      {"two at once",
       [](RecordStore& s) {
         s.find("r1")->DeviceName = "c";
         s.find("r2")->DeviceName = "c";
       },
       {"r1:record", "r2:record"}},
      {"removed", [](RecordStore& s) { s.records().erase("r2"); }, {"r2:deleted"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const uint64_t before = records_.journal().head();
    records_.edit(tc.edit);
    std::vector<std::string> journaled;
    for (const std::string user : {"u1", "u2"}) {
      const auto read = records_.journal().read(user, before, 10);
      ASSERT_TRUE(read);
      for (const auto& e : read->entries) {
        journaled.push_back(e.recordID + (e.kind == ChangeKind::Deleted ? ":deleted" : ":record"));
      }
    }
    EXPECT_EQ(journaled, tc.journaled);
  }
}

// A records file that cannot be written yet (a FIFO in the temporary file's place holds the
// write in its open until someone reads): reads and lists answer meanwhile.
TEST_F(SharedRecordsTest, ReadersDoNotWaitForTheFileWrite) {
  const std::string tmp = temporaryFileFor(path());
  ASSERT_EQ(::mkfifo(tmp.c_str(), 0600), 0);
  auto writing = std::async(std::launch::async, [&] { return setProgress(70); });

  auto reading = std::async(std::launch::async, [&] {
    while (records_.copy("r1")->Progress != 70)
      std::this_thread::sleep_for(1ms);
    return records_.ownedBy("u1").size();
  });
  const bool answered = reading.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(answered) << "a read waited for the records file";
  EXPECT_EQ(writing.wait_for(0s), std::future_status::timeout) << "the write was not held";

  // Let the write go: it reads the FIFO's end (the write then fails on its sync, and is logged).
  int fd = ::open(tmp.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char buf[4096];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  ::close(fd);
  EXPECT_TRUE(writing.get());
  if (answered) {
    EXPECT_EQ(reading.get(), 1u);
  }
}

}  // namespace
}  // namespace dsx

namespace dsx {
namespace {

// A pod's answer asked before a record ended (a restart's success) must not override what the
// end set; one asked after it, or one that does not know when it was asked, does.
TEST(SharedRecordsServiceState, AnAnswerAskedBeforeTheRecordEndedIsIgnored) {
  testing::TempDir dir;
  SharedRecords records(dir.path() + "/deployments.json", "pebble", 250ms);
  const Time ended = Time::now();
  records.edit([&](RecordStore& store) {
    auto r = std::make_shared<DeploymentRecord>(newDeploymentRecord("pebble"));
    r->ID = "r1";
    r->UserID = "u1";
    r->SerialNumber = "P1";
    r->Status = std::string(kStatusSucceeded);
    r->ServiceState = std::string(kServiceRunning);
    r->FinishedAt = ended;
    store.records()[r->ID] = r;
  });
  const struct {
    Time askedAt;
    std::string_view want;
  } answers[] = {
      {ended.addSeconds(-0.5), kServiceRunning},
      {ended.addSeconds(0.5), kServiceNotRunning},
      {Time(), kServiceUnknown},
  };
  const std::string_view told[] = {kServiceNotRunning, kServiceNotRunning, kServiceUnknown};
  for (size_t i = 0; i < std::size(answers); ++i) {
    records.setServiceState("u1", "P1", told[i], answers[i].askedAt);
    EXPECT_EQ(records.copy("r1")->ServiceState, answers[i].want) << i;
  }
}

}  // namespace
}  // namespace dsx
