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
#include <future>
#include <thread>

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
