// One model file streamed from the drive to a pod in the simulator: the form the host reads,
// the path checks made before anything is opened, files shorter or longer than declared, and a
// host that fails the upload while the file is still being sent.
#include <dirent.h>

#include "artifacts_fixture.hpp"
#include "dsx/artifacts/model_upload.hpp"
#include "sim/drive.hpp"

namespace dsx::artifacts_test {
namespace {

using Report = std::pair<int64_t, int64_t>;

const ArtifactFile kT1{.Name = "t1.bin", .Size = 3000, .SHA256 = std::string(64, '1')};

class ModelUploadTest : public ArtifactsTest {
 protected:
  void SetUp() override { startWorld(sim::testScenario(), 200); }

  // Puts a file of size bytes (a hole, no disk space) on the drive.
  void placeOnDrive(const std::string& role, const std::string& name, int64_t size) {
    ASSERT_TRUE(sim::Drive::resize(drivePath(role, name), size));
  }
  Result<bool> upload(const std::string& root, const std::string& role, const ArtifactFile& file,
                      const Context& ctx = Context()) {
    return uploadModelArtifact(
        *deps, ctx, "T1", "demo", root, role, file,
        [this](int64_t read, int64_t total) { reports.emplace_back(read, total); });
  }
  // The pod's store entry for role/name as the simulator keeps it, or null.
  json::Value storeEntry(const std::string& key) const {
    auto pods = sim->world().state()["users"][0]["pods"];
    for (const auto& p : pods) {
      if (p["serialNumber"] == "T1" && p["store"].contains("files") &&
          p["store"]["files"].contains(key))
        return p["store"]["files"][key];
    }
    return nullptr;
  }

  std::vector<Report> reports;
};

TEST_F(ModelUploadTest, TheFormReachesThePodWhichKeepsTheFile) {
  placeOnDrive("target", "t1.bin", 3000);

  auto first = upload(driveRoot() + "/", "target", kT1);  // a trailing "/" is the same folder
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_FALSE(*first);
  auto kept = storeEntry("target/t1.bin");
  EXPECT_EQ(kept["size"], 3000);
  EXPECT_EQ(kept["sha256"], kT1.SHA256);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front().second, 3000);
  EXPECT_EQ(reports.back(), Report(3000, 3000));

  auto again = upload(driveRoot(), "target", kT1);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(*again);  // the pod held it already
}

TEST_F(ModelUploadTest, PathChecksComeFirstAndFilesOfTheWrongSizeAreSentAsTheyAre) {
  placeOnDrive("target", "short.bin", 2000);
  placeOnDrive("target", "long.bin", 5000);
  struct Case {
    std::string name;
    std::string root;  // "" for this user's download folder
    std::string role;
    std::string file;
    std::string error;  // the whole text, or its start when it ends in "*"
    size_t uploads;     // upload calls the host received
    std::optional<Report> last;
  } cases[] = {
      {"short", "", "target", "short.bin",
       "uploaded file target/short.bin has 2000 bytes, declared size is 3000", 1,
       Report(2000, 3000)},
      {"long", "", "target", "long.bin",
       "uploaded file target/long.bin has 3001 bytes, declared size is 3000", 1,
       Report(3001, 3000)},
      {"role with /", "", "target/x", "t1.bin", "模型制品路径无效", 0, {}},
      {"role ..", "", "..", "t1.bin", "模型制品路径无效", 0, {}},
      {"empty name", "", "target", "", "模型制品路径无效", 0, {}},
      {"other folder",
       drive.path() + "/elsewhere",
       "target",
       "short.bin",
       "模型制品路径无效",
       0,
       {}},
      {"parent folder", driveRoot() + "/..", "target", "short.bin", "模型制品路径无效", 0, {}},
      {"missing file", "", "draft", "t1.bin", "open *", 0, {}},
  };
  for (const auto& c : cases) {
    reports.clear();
    size_t before = received("POST", "/devices/T1/artifacts/upload");
    ArtifactFile f = kT1;
    f.Name = c.file;
    auto got = upload(c.root.empty() ? driveRoot() : c.root, c.role, f);
    ASSERT_FALSE(got) << c.name;
    if (c.error.ends_with('*')) {
      EXPECT_TRUE(got.error().text().starts_with(c.error.substr(0, c.error.size() - 1)))
          << c.name << ": " << got.error().text();
    } else {
      // Our own words, or the host's kept as the cause of plain ones.
      EXPECT_NE(got.error().detail().find(c.error), std::string::npos)
          << c.name << ": " << got.error().detail();
    }
    EXPECT_EQ(received("POST", "/devices/T1/artifacts/upload") - before, c.uploads) << c.name;
    if (c.last) {
      ASSERT_FALSE(reports.empty()) << c.name;
      EXPECT_EQ(reports.back(), *c.last) << c.name;
    } else {
      EXPECT_TRUE(reports.empty()) << c.name;
    }
  }
}

size_t threadCount() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

TEST_F(ModelUploadTest, AHostFailingWhileTheFileIsSentStopsTheSendingAndNamesItsCause) {
  constexpr int64_t kSize = int64_t{512} << 20;
  placeOnDrive("target", "big.bin", kSize);
  ASSERT_TRUE(sim->faults().add({.Method = "POST",
                                 .Path = "/model-host/v1/devices/*/artifacts/upload",
                                 .Status = 507,
                                 .Body = R"({"detail":"pod model store is full"})",
                                 .Times = 1,
                                 .AfterBytes = 1 << 20}));
  call("GET", "/capabilities");  // the simulator has started all its threads once it answers
  size_t threads = threadCount();

  ArtifactFile big{.Name = "big.bin", .Size = kSize, .SHA256 = std::string(64, 'b')};
  auto got = upload(driveRoot(), "target", big);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "主程序处理请求时出错");
  EXPECT_NE(got.error().detail().find("pod model store is full"), std::string::npos);
  ASSERT_FALSE(reports.empty());
  EXPECT_LT(reports.back().first, kSize);  // the rest of the file was never read

  // Nothing of the upload keeps running (the simulator's handler thread ends too).
  auto until = std::chrono::steady_clock::now() + 10s;
  while (threadCount() > threads && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_LE(threadCount(), threads);
}

// What goes over the wire, seen by a bare HTTP server standing in for the host: a multipart
// form with its boundary, sent chunked with no length computed in advance.
TEST_F(ModelUploadTest, TheFormIsStreamedWithoutALength) {
  placeOnDrive("target", "t1.bin", 3000);
  std::string contentType, transferEncoding, contentLength, body;
  testing::TestServer fakeHost([&](http::Request& req, http::Response& res) {
    contentType = req.header("Content-Type");
    transferEncoding = req.header("Transfer-Encoding");
    contentLength = req.header("Content-Length");
    body = req.readBody(1 << 20).value_or("");
    res.body() = R"({"reused":false})";
  });
  HostBridge other(fakeHost.url(), timings);
  ArtifactDeps viaFake{
      .host = other, .timings = timings, .canceller = *canceller, .env = deps->env};
  auto got = uploadModelArtifact(viaFake, Context(), "T1", "demo", driveRoot(), "target", kT1, {});
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_TRUE(contentType.starts_with("multipart/form-data; boundary=")) << contentType;
  std::string boundary = contentType.substr(contentType.find('=') + 1);
  EXPECT_EQ(transferEncoding, "chunked");
  EXPECT_EQ(contentLength, "");
  // The five fields in order, then the file part.
  size_t at = 0;
  for (std::string_view name : {"namespace", "role", "name", "size", "sha256", "file"}) {
    auto next = body.find("name=\"" + std::string(name) + "\"", at);
    ASSERT_NE(next, std::string::npos) << name;
    at = next;
  }
  EXPECT_NE(body.find("filename=\"t1.bin\"\r\nContent-Type: application/octet-stream"),
            std::string::npos);
  EXPECT_NE(body.find("\r\n3000\r\n"), std::string::npos);
  EXPECT_NE(body.find(std::string(3000, '\0')), std::string::npos);
  EXPECT_TRUE(body.ends_with("--" + boundary + "--\r\n"));
}

TEST_F(ModelUploadTest, EndingTheContextAbortsTheUpload) {
  placeOnDrive("target", "t1.bin", 3000);
  ASSERT_TRUE(sim->faults().add({.Method = "POST",
                                 .Path = "/model-host/v1/devices/*/artifacts/upload",
                                 .Hang = true,
                                 .Times = 1}));
  auto [ctx, cancel] = Context::withTimeout(Context(), 300ms);
  auto started = std::chrono::steady_clock::now();
  auto got = upload(driveRoot(), "target", kT1, ctx);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().isDeadlineExceeded()) << got.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  cancel();
}

}  // namespace
}  // namespace dsx::artifacts_test
