// The simulator answers every host-bridge endpoint as the service expects: requests are the
// service's own wire records, answers are decoded with the service's own client and queries.
#include <curl/curl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/strings.hpp"
#include "dsx/catalog/build_constants.hpp"
#include "dsx/catalog/descriptor.hpp"
#include "dsx/catalog/model_artifacts.hpp"
#include "dsx/catalog/runtime_image.hpp"
#include "dsx/hostbridge/device_queries.hpp"
#include "dsx/records/record.hpp"
#include "sim/openai.hpp"
#include "sim_fixture.hpp"

namespace dsx::sim {
namespace {

using namespace std::chrono_literals;

// Relative to the drive's root. The spaces and non-ASCII letters make the requests carry a path
// that has to survive JSON and the file system unchanged.
const std::string kStoragePath = "AI 模型/Thor Vela 3.8 27B KestrelRun";
const std::string kNamespace = std::string(build::kPackageID) + "/models";

std::string drivePath(const std::string& drive, const std::string& role, const std::string& name) {
  return drive + "/" + kStoragePath + "/" + role + "/" + name;
}

// Space really taken on disk, as opposed to the file's length: st_blocks counts units of 512 bytes
// on Linux, whatever the file system's block size. A failed stat gives -1, which also lies below
// an upper bound, so check that the file exists first.
int64_t allocatedBytes(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? int64_t(st.st_blocks) * 512 : -1;
}

// Polls until done says so, at most 10 s.
template <class T, class Poll, class Done>
std::vector<T> pollUntil(Poll poll, Done done) {
  // Holds every answer, the one that satisfied done included. After a timeout the last element is
  // simply the latest poll, so callers must check it themselves. T appears in no parameter and has
  // to be named in the call.
  std::vector<T> seen;
  auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    seen.push_back(poll());
    if (done(seen.back())) break;
    std::this_thread::sleep_for(2ms);
  }
  return seen;
}

// The distinct values of f over seen, in order of first appearance.
template <class T, class F>
std::vector<std::string> distinct(const std::vector<T>& seen, F f) {
  // Compares with the last entry alone, so it collapses neighbouring repeats: a, a, b, a gives a,
  // b, a. A test that compares the result with a list of phases therefore also proves that no
  // phase came back after a later one.
  std::vector<std::string> out;
  for (const auto& s : seen) {
    if (out.empty() || out.back() != f(s)) out.push_back(f(s));
  }
  return out;
}

// ---- pods, memory, processes -----------------------------------------------------------------

TEST_F(SimTest, DevicesResourcesAndProcessesThroughTheServiceQueries) {
  start();
  Context ctx;
  EXPECT_TRUE(host->requireAria2Downloader(ctx, "demo"));
  EXPECT_TRUE(host->requireRuntimeCacheRestore(ctx, "demo"));

  auto devices = fetchDevices(*host, ctx, "demo");
  ASSERT_TRUE(devices) << devices.error().text();
  ASSERT_EQ(devices->size(), 2u);  // the Orin is not supported
  EXPECT_EQ((*devices)[0].SerialNumber, "T1");
  EXPECT_TRUE((*devices)[0].Online);
  EXPECT_FALSE((*devices)[1].Online);

  auto res = fetchDeviceResources(*host, ctx, "demo", "T1");
  ASSERT_TRUE(res.ok()) << res.error->text();
  EXPECT_EQ(res.value.MemoryTotalBytes, 128 * kGiB);
  // 6 GiB for the pod and 20 GiB for the model, the figure checked again in the process list
  // below. The available memory is the rest: 128 - 26 = 102 GiB.
  EXPECT_EQ(res.value.MemoryUsedBytes, 26 * kGiB);  // the pod itself and the Ollama model
  EXPECT_EQ(res.value.VRAMAvailableBytes, 102 * kGiB);

  auto ps = fetchProcessStatus(*host, ctx, "demo", "T1");
  ASSERT_TRUE(ps.ok()) << ps.error->text();
  ASSERT_EQ(ps.value.ollama.size(), 1u);
  EXPECT_EQ(ps.value.ollama[0].MemoryUsage, uint64_t(20 * kGiB));
  ASSERT_TRUE(ps.value.services);
  EXPECT_TRUE(ps.value.services->empty());

  // Pods are reachable only online, and only by their own user.
  struct Case {
    // An own pod that is offline answers 503, but another user's pod answers 404 just like a
    // serial number that does not exist. A request without a user gets 401 before the pod matters.
    std::string user, sn;
    long status;
  } cases[] = {{"demo", "T2", 503}, {"demo", "nope", 404}, {"eve", "T1", 404}, {"", "T1", 401}};
  for (const auto& c : cases) {
    auto r = call("GET", "/devices/" + c.sn + "/resources", std::nullopt, c.user);
    EXPECT_EQ(r.status, c.status) << c.user << " " << c.sn << ": " << r.body;
  }
  // A user without pods gets an empty list, not an error. The next check shows that a known path
  // with the wrong method is 405 and not 404.
  EXPECT_EQ(call("GET", "/devices", std::nullopt, "eve").body, "[]\n");
  EXPECT_EQ(call("POST", "/devices").status, 405);
}

// ---- downloads -------------------------------------------------------------------------------

TEST_F(SimTest, ModelDownloadFollowedPollByPollToSparseFilesOnTheDrive) {
  auto files = modelArtifacts(kProviderModelScope);
  ASSERT_TRUE(files);
  // The scenario is given the real total size and runs at kPacedSpeed, because the phase list
  // below holds only if the polls, 2 ms apart, catch every phase at least once.
  start(pacedScenario(files->TotalSize, 1), kPacedSpeed);
  ArtifactPrepareRequest req{.Namespace = kNamespace,
                             .StoragePath = kStoragePath,
                             .Artifacts = files->Files,
                             .VerifySHA256 = true};
  // 202 means that a job was started and has to be polled; the same request answers 200 when
  // nothing is left to do, as the end of this test shows. VerifySHA256 is set, and the expected
  // phases include verifying.
  auto first = call("POST", "/artifacts/prepare", json::toJSON(req));
  ASSERT_EQ(first.status, 202) << first.body;
  auto job = decoded<ArtifactPrepareResponse>(first);
  ASSERT_FALSE(job.JobID.empty());
  EXPECT_EQ(job.Status, "queued");

  auto seen = pollUntil<ArtifactPrepareResponse>(
      [&] {
        auto r = call("GET", "/artifacts/prepare/" + escapePathSegment(job.JobID));
        EXPECT_EQ(r.status, 200);
        return decoded<ArtifactPrepareResponse>(r);
      },
      [](const ArtifactPrepareResponse& r) { return r.Status == "succeeded"; });
  // The answer to the POST goes in front, since the job may have left the queue by the first poll.
  // Without it the expected list could lack its first phase.
  seen.insert(seen.begin(), job);
  ASSERT_EQ(seen.back().Status, "succeeded");
  EXPECT_EQ(
      distinct(seen, [](auto& r) { return r.Phase; }),
      (std::vector<std::string>{"queued", "checking", "downloading", "verifying", "completed"}));
  // Carried from poll to poll across all phases: the byte count may stand still but must not fall,
  // and the total is the full size from the first answer on.
  int64_t last = 0;
  bool sawFileEntries = false;
  for (const auto& r : seen) {
    EXPECT_GE(r.CurrentBytes, last);
    last = r.CurrentBytes;
    EXPECT_EQ(r.TotalBytes, files->TotalSize);
    if (r.Phase == "downloading") {
      EXPECT_GT(r.SpeedBytesPerSecond, 0);
      EXPECT_GT(r.ETASeconds, 0);
      EXPECT_FALSE(r.CurrentFile.empty());
      EXPECT_LT(r.Progress, 100);
      // One poll that shows a file part-way is enough. Asking it of each poll would fail on one
      // that lands before the first byte of a file.
      sawFileEntries = sawFileEntries || std::any_of(r.Files.begin(), r.Files.end(), [](auto& f) {
                         return f.Status == "downloading" && f.DownloadedBytes > 0;
                       });
    }
  }
  EXPECT_TRUE(sawFileEntries);
  EXPECT_EQ(seen.back().Progress, 100);
  EXPECT_EQ(seen.back().CompletedFiles, 11);
  ASSERT_EQ(seen.back().Files.size(), 11u);

  // The length must be the declared one while less than 1 MiB is allocated, so the test can use
  // the model's real sizes without filling the disk. The length check comes first and also covers
  // a missing file.
  for (const auto& [role, list] : files->Files) {
    for (const auto& f : list) {
      auto path = drivePath(sim->drive(), role, f.Name);
      EXPECT_EQ(Drive::fileSize(path), f.Size) << path;
      EXPECT_LT(allocatedBytes(path), 1 << 20) << path << " should be sparse";
    }
  }

  // Everything is on the drive now: a new job has succeeded at once.
  auto again = call("POST", "/artifacts/prepare", json::toJSON(req));
  EXPECT_EQ(again.status, 200);
  auto done = decoded<ArtifactPrepareResponse>(again);
  EXPECT_EQ(done.Status, "succeeded");
  EXPECT_EQ(done.CompletedFiles, 11);
}

TEST_F(SimTest, DownloadCancelStopsTheJobAndLeavesAPartialFile) {
  start();
  // The huge size keeps the job running until the cancel arrives, however slow the test machine
  // is. The file is expected to stay far smaller.
  ArtifactPrepareRequest req{
      .Namespace = kNamespace,
      .StoragePath = kStoragePath,
      .Artifacts =
          ArtifactMap{{"runtime-image", {ArtifactFile{.Name = "big.tar", .Size = 4000 * kGiB}}}}};
  auto job =
      decoded<ArtifactPrepareResponse>(call("POST", "/artifacts/prepare", json::toJSON(req)));
  std::string path = "/artifacts/prepare/" + job.JobID;
  // Waits for the first bytes, so the cancel meets a running download. Cancelled in the queue, the
  // job might have left no partial file to look at.
  pollUntil<ArtifactPrepareResponse>(
      [&] { return decoded<ArtifactPrepareResponse>(call("GET", path)); },
      [](auto& r) { return r.CurrentBytes > 0; });

  auto canceled = call("POST", path + "/cancel");
  EXPECT_EQ(canceled.status, 200);
  auto r = decoded<ArtifactPrepareResponse>(call("GET", path));
  EXPECT_EQ(r.Status, "canceled");
  EXPECT_FALSE(r.Error.empty());
  // A pause in which a job still at work would add bytes. The count after it must equal the count
  // read right after the cancel.
  std::this_thread::sleep_for(20ms);
  auto later = decoded<ArtifactPrepareResponse>(call("GET", path));
  EXPECT_EQ(later.CurrentBytes, r.CurrentBytes);
  auto size = Drive::fileSize(drivePath(sim->drive(), "runtime-image", "big.tar"));
  ASSERT_TRUE(size);
  EXPECT_LT(*size, 4000 * kGiB);

  EXPECT_EQ(call("GET", "/artifacts/prepare/unknown").status, 404);
  // Someone else's job looks the same as an unknown one, so the answer does not tell that the job
  // exists.
  EXPECT_EQ(call("GET", path, std::nullopt, "eve").status, 404);  // not eve's job
}

TEST_F(SimTest, PathsOutsideTheDriveAreRefused) {
  start();
  // The directory has to exist for inside/../.. to be a real path: it leads from the drive to the
  // drive's parent. The refusal is then due to the dots and not to a missing directory.
  std::filesystem::create_directories(sim->drive() + "/inside");
  struct Case {
    std::string storagePath, role, name;
  } cases[] = {{"../outside", "target", "a"},   {"/etc", "target", "a"},
               {"inside/../..", "target", "a"}, {"inside", "..", "a"},
               {"inside", "target", "../a"},    {"inside", "target", ".."},
               {"inside//x", "target", "a"},    {"", "target", "a"}};
  // Each row breaks one of the three parts: the storage path climbs out, is absolute, has an empty
  // segment or is empty, or the role or name holds dots. All must be 400, a bad request, rather
  // than a job that fails later.
  for (const auto& c : cases) {
    ArtifactPrepareRequest req{.Namespace = kNamespace,
                               .StoragePath = c.storagePath,
                               .Artifacts = ArtifactMap{{c.role, {ArtifactFile{.Name = c.name}}}}};
    auto r = call("POST", "/artifacts/prepare", json::toJSON(req));
    EXPECT_EQ(r.status, 400) << c.storagePath << " " << c.role << " " << c.name;
    // The row whose role is bad has a good storage path and name, so an image load would have
    // nothing to refuse in it.
    if (c.role != "target") continue;  // image loads name no role
    ImageLoadRequest load{.StoragePath = c.storagePath, .Name = c.name, .Async = true};
    EXPECT_EQ(call("POST", "/devices/T1/images/load", json::toJSON(load)).status, 400);
  }
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(sim->drive()).parent_path() / "a"));
  // Requests are read as strictly as the service writes them.
  auto unknownKey = call("POST", "/artifacts/prepare", json::Value{{"surprise", 1}});
  EXPECT_EQ(unknownKey.status, 400);
  // The error has to name the offending key, so that a mismatch between the two sides' records can
  // be found from the answer.
  EXPECT_NE(errorText(unknownKey).find("surprise"), std::string::npos);
}

// ---- runtime image ---------------------------------------------------------------------------

TEST_F(SimTest, ImageLoadFailsWithoutArchiveThenLoadsPollByPollThenIsReused) {
  auto image = runtimeImageDescriptor();
  // The image's real size goes into the scenario so that the transfer lasts long enough to be
  // polled in all its phases.
  start(pacedScenario(1, image.Size), kPacedSpeed);
  ImageLoadRequest req{.StoragePath = kStoragePath,
                       .Image = image.Image,
                       .ImageID = image.ImageID,
                       .Name = image.Name,
                       .Size = image.Size,
                       .SHA256 = image.SHA256,
                       .Async = true};
  Context ctx;
  ImageLoadResponse answer;
  // Sent through the service's own client, to show that the simulator's error text reaches the
  // service's error detail. The polled part below uses plain calls, as it needs the status codes.
  auto missing = host->postHostJSON(ctx, &host->deploymentClient(), "/devices/T1/images/load", req,
                                    "demo", &answer);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().detail().find("image archive is missing"), std::string::npos)
      << missing.error().text();

  std::string archive = drivePath(sim->drive(), "runtime-image", image.Name);
  // One byte short of the declared size. The archive now exists, so this reaches the size check
  // instead of the missing-archive error above.
  ASSERT_TRUE(Drive::resize(archive, image.Size - 1));
  auto shortArchive = host->postHostJSON(ctx, &host->deploymentClient(), "/devices/T1/images/load",
                                         req, "demo", &answer);
  ASSERT_FALSE(shortArchive);
  EXPECT_NE(shortArchive.error().detail().find("invalid size"), std::string::npos);

  // The file gets the declared size but none of the image's real content, and the load is still
  // expected to succeed. The tests thus need no real archive.
  ASSERT_TRUE(Drive::resize(archive, image.Size));
  auto started = call("POST", "/devices/T1/images/load", json::toJSON(req));
  ASSERT_EQ(started.status, 202) << started.body;
  auto job = decoded<ImageLoadResponse>(started);
  ASSERT_FALSE(job.JobID.empty());
  auto seen = pollUntil<ImageLoadResponse>(
      [&] {
        return decoded<ImageLoadResponse>(call("GET", "/devices/T1/images/load/" + job.JobID));
      },
      [](auto& r) { return r.Loaded; });
  // Needed because pollUntil also returns when its 10 s are over, with a last answer that is not
  // loaded.
  ASSERT_TRUE(seen.back().Loaded);
  EXPECT_EQ(seen.back().Status, "succeeded");
  // Unlike in the download test, the POST's answer is not put in front here. The queued phase must
  // therefore still hold when the first poll arrives, which depends on the pacing.
  EXPECT_EQ(distinct(seen, [](auto& r) { return r.Phase; }),
            (std::vector<std::string>{"queued", "transferring", "loading", "completed"}));
  int64_t last = 0;
  for (const auto& r : seen) {
    // Byte counts are compared within the transfer alone; the other phases may count differently.
    // The check after the loop that last is above 0 proves that at least one poll saw bytes move.
    if (r.Phase != "transferring") continue;
    EXPECT_GE(r.CurrentBytes, last);
    last = r.CurrentBytes;
    EXPECT_EQ(r.TotalBytes, image.Size);
  }
  EXPECT_GT(last, 0);

  // The image is on the pod now, so there is no job: the answer is 200 with Reused set and an
  // empty JobID. A caller must look at Loaded before it polls.
  auto second = call("POST", "/devices/T1/images/load", json::toJSON(req));
  EXPECT_EQ(second.status, 200);
  auto reused = decoded<ImageLoadResponse>(second);
  EXPECT_TRUE(reused.Loaded);
  EXPECT_TRUE(reused.Reused);
  EXPECT_TRUE(reused.JobID.empty());

  // Another image starts a job that can be cancelled; jobs are per pod.
  req.Image = "registry.example/other:1";
  // The ID has to go along with the name, since it still identifies the image that the pod already
  // holds. The archive stays the same and passes the size check.
  req.ImageID.clear();
  auto other =
      decoded<ImageLoadResponse>(call("POST", "/devices/T1/images/load", json::toJSON(req)));
  auto canceled = call("POST", "/devices/T1/images/load/" + other.JobID + "/cancel");
  EXPECT_EQ(canceled.status, 200);
  EXPECT_EQ(decoded<ImageLoadResponse>(canceled).Status, "canceled");
  // The job was started on T1, so the same ID under O1 is not found.
  EXPECT_EQ(call("GET", "/devices/O1/images/load/" + other.JobID).status, 404);
}

// ---- model store and uploads -----------------------------------------------------------------

struct UploadReply {
  // Stays 0 when no HTTP answer arrives, which no expected status equals.
  long status = 0;
  std::string body;
};

// The upload form as the service sends it (real multipart from libcurl, streamed without a
// length), with a file of length bytes whose content keeps almost matching the boundary.
UploadReply uploadForm(const std::string& url, const ArtifactFile& f, const std::string& role,
                       int64_t length) {
  // State of the read callback: the bytes still to send and the number sent. It lives on this
  // stack frame, which is enough because curl_easy_perform returns only after the transfer has
  // ended.
  struct Source {
    int64_t left;
    uint64_t n = 0;
  } source{length};
  CURL* curl = curl_easy_init();
  curl_mime* form = curl_mime_init(curl);
  // libcurl copies both the name and the value, so temporary strings such as the printed size may
  // be passed.
  auto text = [&](const char* name, const std::string& value) {
    curl_mimepart* p = curl_mime_addpart(form);
    curl_mime_name(p, name);
    curl_mime_data(p, value.c_str(), CURL_ZERO_TERMINATED);
  };
  text("namespace", kNamespace);
  text("role", role);
  text("name", f.Name);
  // The declared size comes from the record while the bytes sent come from length. A test makes
  // the two disagree by passing a length other than f.Size.
  text("size", std::to_string(f.Size));
  text("sha256", f.SHA256);
  curl_mimepart* file = curl_mime_addpart(form);
  curl_mime_name(file, "file");
  curl_mime_filename(file, f.Name.c_str());
  curl_mime_type(file, "application/octet-stream");
  // A size of -1 tells libcurl that the length is unknown, so the request goes out without a
  // Content-Length and the reader has to find the end of the file by the boundary.
  curl_mime_data_cb(
      file, -1,
      [](char* buf, size_t size, size_t n, void* arg) -> size_t {
        auto* s = static_cast<Source*>(arg);
        // A boundary line starts with CR LF and two dashes. This pattern of 7 bytes repeats that
        // start and then breaks off, so the reader must back out of a false match again and again.
        // The position runs on across callbacks: byte 7 is index 0 again.
        static constexpr std::string_view kNear = "\r\n--\r\n-";
        // Limited by curl's buffer and by what is left. Once nothing is left the callback returns
        // 0, which ends the file part.
        size_t k = std::min<int64_t>(int64_t(size * n), s->left);
        for (size_t i = 0; i < k; ++i, ++s->n)
          buf[i] = kNear[s->n % kNear.size()];
        s->left -= int64_t(k);
        return k;
      },
      nullptr, nullptr, &source);
  UploadReply reply;
  curl_slist* headers = curl_slist_append(nullptr, "X-QV-User-ID: demo");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_MIMEPOST, form);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // The plus turns the lambda into a plain function pointer. curl_easy_setopt takes variable
  // arguments, so no conversion would happen by itself. Returning less than s * n would abort the
  // transfer.
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* out) {
        static_cast<std::string*>(out)->append(d, s * n);
        return s * n;
      });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  // EXPECT and not ASSERT: the function returns a value, which ASSERT does not allow, and the
  // handles below must be freed after a failure too.
  EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(headers);
  curl_mime_free(form);
  curl_easy_cleanup(curl);
  return reply;
}

TEST_F(SimTest, UploadsAreReadWhollyAndTheStoreAnswersStatus) {
  start();
  Context ctx;
  auto files = modelArtifacts(kProviderModelScope);
  ASSERT_TRUE(files);
  // With verify the store also judges digests; without it a file can count as present although its
  // digest was not confirmed. The wrong upload below tells the two apart.
  auto status = [&](bool verify) {
    auto s = fetchDeviceModelStatus(*host, ctx, "demo", "T1", kProviderModelScope, verify);
    EXPECT_TRUE(s.ok()) << s.error->text();
    return s.value;
  };
  auto before = status(true);
  EXPECT_FALSE(before.Ready);
  EXPECT_EQ(before.Missing.size(), 11u);
  EXPECT_EQ(before.Root, "/hbxapp/agent/models");

  std::string url = host->hostPath("/devices/T1/artifacts/upload");
  const ArtifactFile& small = files->Files["target"][0];  // chat_template.jinja, 8952 bytes
  const ArtifactFile& draft = files->Files["draft"][0];   // config.json, 1239 bytes

  // One byte too many arrives: refused, kept, and listed missing once digests are checked.
  auto wrong = uploadForm(url, small, "target", small.Size + 1);
  EXPECT_EQ(wrong.status, 400) << wrong.body;
  EXPECT_NE(wrong.body.find("declared size"), std::string::npos);
  auto key = "target/" + small.Name;
  auto verified = status(true);
  EXPECT_NE(std::find(verified.Missing.begin(), verified.Missing.end(), key),
            verified.Missing.end());
  auto plain = status(false);
  EXPECT_EQ(std::find(plain.Missing.begin(), plain.Missing.end(), key), plain.Missing.end());

  // A right upload of 3 MiB passes through the reader's window many times.
  ArtifactFile big = draft;
  // Keeps the name and digest of the draft's config.json but declares 3 MiB, or 3145728 bytes. The
  // form agrees with itself, so it is accepted, although the size is not the catalog's.
  big.Size = 3 << 20;
  auto ok = uploadForm(url, big, "draft", big.Size);
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, "{\"reused\":false}\n");
  // The same form again answers reused. The client still sends all 3 MiB, and the transfer has to
  // end without a curl error.
  EXPECT_EQ(uploadForm(url, big, "draft", big.Size).body, "{\"reused\":true}\n");

  // The content is the filler pattern again, not the real template, but the length is right and
  // the digest is the declared one. That is enough for the verified status to count the file as
  // present.
  auto right = uploadForm(url, small, "target", small.Size);
  EXPECT_EQ(right.status, 200) << right.body;
  verified = status(true);
  EXPECT_EQ(std::find(verified.Missing.begin(), verified.Missing.end(), key),
            verified.Missing.end());
  // 11 less the one good target file. The draft's config.json is still missing, because what is
  // stored under its name has 3 MiB instead of 1239 bytes.
  EXPECT_EQ(verified.Missing.size(), 10u);

  // The pod's whole store, then ready.
  for (const auto& [role, list] : files->Files) {
    for (const auto& f : list) {
      // Files of 1 MiB or more are left out to keep the test quick. Six of the 11 are smaller and
      // get uploaded, which also puts the draft's config.json right, so 5 remain missing.
      if (f.Size < (1 << 20)) {
        EXPECT_EQ(uploadForm(url, f, role, f.Size).status, 200) << f.Name;
      }
    }
  }
  ArtifactStatus all = status(false);
  EXPECT_FALSE(all.Ready);  // the weights are still missing
  EXPECT_EQ(all.Missing.size(), 5u);
}

TEST_F(SimTest, UploadFormErrors) {
  start();
  std::string url = host->hostPath("/devices/T1/artifacts/upload");
  auto plainJSON = call("POST", "/devices/T1/artifacts/upload", json::Value::object());
  EXPECT_EQ(plainJSON.status, 400);
  EXPECT_NE(errorText(plainJSON).find("multipart/form-data"), std::string::npos);
  ArtifactFile f{.Name = "../escape", .Size = 3};
  auto badName = uploadForm(url, f, "target", 3);
  EXPECT_EQ(badName.status, 400);
  f.Name = "ok";
  // The name is valid now, so the 503 comes from the pod being offline and not from the form.
  EXPECT_EQ(uploadForm(host->hostPath("/devices/T2/artifacts/upload"), f, "target", 3).status, 503);
}

// ---- cache, service deploy, health, model endpoint --------------------------------------------

TEST_F(SimTest, CacheRestoreNeedsItsArchiveThenRestoresOnceAndIsReused) {
  start();
  CacheRestoreRequest req{.StoragePath = kStoragePath,
                          .ServiceID = std::string(kModelServiceID),
                          .Name = "cache.tar",
                          .Size = 1000,
                          .SHA256 = "ab",
                          .Fingerprint = "fp1",
                          .RuntimeImageSHA256 = "cd"};
  // The archive is not on the drive yet, and the answer is 404. Giving a file of that name the
  // declared 1000 bytes is all the next request needs; the short digests are filler.
  EXPECT_EQ(call("POST", "/devices/T1/cache/restore", json::toJSON(req)).status, 404);
  ASSERT_TRUE(Drive::resize(drivePath(sim->drive(), "runtime-cache", "cache.tar"), 1000));
  auto first =
      decoded<CacheRestoreResponse>(call("POST", "/devices/T1/cache/restore", json::toJSON(req)));
  EXPECT_TRUE(first.Restored);
  EXPECT_FALSE(first.Reused);
  // The identical request, fingerprint included, finds the cache in place and reports it as
  // reused.
  auto second =
      decoded<CacheRestoreResponse>(call("POST", "/devices/T1/cache/restore", json::toJSON(req)));
  EXPECT_TRUE(second.Reused);
}

TEST_F(SimTest, DeployIsALongCallWhoseProgressWalksTheStagesThenTheModelAnswers) {
  Scenario s = pacedScenario(1, 1);
  std::string ip = s.Users[0].Pods[0].IP;
  start(s, kPacedSpeed);
  Context ctx;
  std::string progressPath =
      "/devices/T1/services/progress?serviceId=" + escapeQueryComponent(kModelServiceID);
  EXPECT_EQ(call("GET", progressPath).status, 404);  // nothing deployed yet
  // The space is escaped in the query, and the error must show it as a space again, which proves
  // that the simulator decodes the parameter.
  auto blank =
      call("GET", "/devices/T1/services/progress?serviceId=" + escapeQueryComponent("no such"));
  EXPECT_NE(errorText(blank).find("service no such"), std::string::npos) << blank.body;

  DeployServiceRequest req{.ServiceID = std::string(kModelServiceID), .Compose = "services: {}\n"};
  std::atomic<bool> finished{false};
  Status deployed;
  // Whole seconds, read before the thread starts, so StartedAt can be equal but not earlier.
  int64_t callStarted = Time::now().unixSeconds();
  // The deploy call blocks until the service is up, so it runs on its own thread while this one
  // polls. The result is written before finished is set and read after the join, so it needs no
  // lock.
  std::thread deploy([&] {
    deployed = host->postHostJSON(ctx, &host->deploymentClient(), "/devices/T1/services/deploy",
                                  req, "demo");
    finished = true;
  });
  std::vector<HostServiceDeployStatus> seen;
  while (!finished) {
    auto r = call("GET", progressPath);
    // Polls that arrive before the deploy has made its record get a 404 and are skipped.
    if (r.status == 200) seen.push_back(decoded<HostServiceDeployStatus>(r));
    std::this_thread::sleep_for(2ms);
  }
  // Joined before the first ASSERT, since an early return with the thread still joinable would
  // terminate the program.
  deploy.join();
  ASSERT_TRUE(deployed) << deployed.error().text();
  ASSERT_FALSE(seen.empty());
  auto stages = distinct(seen, [](auto& r) { return r.Stage; });
  if (stages.back() == "completed") stages.pop_back();  // a last poll may just catch the end
  EXPECT_EQ(stages, (std::vector<std::string>{"starting", "loading_weights", "initializing_kv",
                                              "compiling_kernels", "health_check"}));
  for (const auto& r : seen) {
    EXPECT_EQ(r.ServiceID, kModelServiceID);
    EXPECT_GE(r.StartedAt, callStarted);
    if (r.Stage != "completed") {
      EXPECT_EQ(r.FinishedAt, 0);
    }
  }

  auto end = decoded<HostServiceDeployStatus>(call("GET", progressPath));
  EXPECT_EQ(end.Stage, "completed");
  EXPECT_EQ(end.Progress, 100);
  EXPECT_GE(end.FinishedAt, end.StartedAt);

  auto health = decoded<HealthResponse>(
      call("POST", "/devices/T1/services/health", json::toJSON(HealthRequest{8005, "/v1/models"})));
  EXPECT_TRUE(health.Healthy);
  EXPECT_EQ(health.StatusCode, 200);
  // The host passes the model endpoint's answer on as a string inside its own JSON, so it has to
  // be parsed a second time.
  auto listed = json::parse(health.Body);
  ASSERT_TRUE(listed) << health.Body;
  EXPECT_EQ((*listed)["data"][0]["id"], "vela-3.8-27b-uncensored");

  // The model endpoint answers real OpenAI-style requests.
  std::string base = "http://" + ip + ":8005/v1";
  auto models = testing::httpRequest("GET", base + "/models");
  EXPECT_EQ(models.status, 200);
  EXPECT_NE(models.body.find("vela-3.8-27b-uncensored"), std::string::npos);
  // Left without its closing brace on purpose: one request adds just the brace, the other adds the
  // stream flag and then the brace.
  std::string chat =
      R"({"model":"vela-3.8-27b-uncensored","messages":[{"role":"user","content":"hi"}])";
  auto whole = testing::httpRequest("POST", base + "/chat/completions", chat + "}",
                                    {"Content-Type: application/json"});
  EXPECT_EQ(whole.status, 200);
  auto completion = json::parse(whole.body);
  ASSERT_TRUE(completion);
  EXPECT_EQ((*completion)["choices"][0]["message"]["content"], kSimulatedReply);
  auto streamed =
      testing::httpRequest("POST", base + "/chat/completions", chat + R"(,"stream":true})");
  EXPECT_EQ(streamed.headers["content-type"], "text/event-stream");
  std::string text;
  // Events come as lines starting with "data: ", 6 characters that are cut off before parsing. The
  // closing [DONE] line is not JSON and fails the test for an opening brace. A delta may lack
  // content, so that is checked before it is read.
  for (const auto& line : split(streamed.body, '\n')) {
    if (!line.starts_with("data: {")) continue;
    auto chunk = json::parse(line.substr(6));
    ASSERT_TRUE(chunk) << line;
    const auto& delta = (*chunk)["choices"][0]["delta"];
    if (delta.contains("content")) text += delta["content"].get<std::string>();
  }
  EXPECT_EQ(text, kSimulatedReply);
  EXPECT_TRUE(streamed.body.ends_with("data: [DONE]\n\n"));
  // A model name that the pod does not serve is refused with 404, though the endpoint itself is
  // up.
  EXPECT_EQ(testing::httpRequest("POST", base + "/chat/completions",
                                 R"({"model":"other","messages":[{"role":"user","content":"x"}]})")
                .status,
            404);

  // The running service holds memory; the disk use is the model store's.
  auto ps = fetchProcessStatus(*host, ctx, "demo", "T1");
  ASSERT_TRUE(ps.ok());
  ASSERT_TRUE(ps.value.services->contains(std::string(kModelServiceID)));
  // The 26 GiB from before plus 80 GiB for the deployed service.
  EXPECT_EQ(fetchDeviceResources(*host, ctx, "demo", "T1").value.MemoryUsedBytes, 106 * kGiB);
  EXPECT_TRUE(fetchServiceResources(*host, ctx, "demo", "T1").ok());
}

TEST_F(SimTest, StoppedProcessesVanishAndTheirMemoryComesBackLater) {
  Scenario s = testScenario();
  // 20 simulated seconds in 100 ms means a speed of 200. The checks between the stop and the sleep
  // have to finish within those 100 ms, so a much shorter release time would make them unreliable.
  s.Timings.MemoryReleaseSeconds = 20;  // 100 ms at this speed
  start(s);
  Context ctx;
  DeployServiceRequest req{.ServiceID = std::string(kModelServiceID), .Compose = "x"};
  ASSERT_TRUE(host->postHostJSON(ctx, &host->deploymentClient(), "/devices/T1/services/deploy", req,
                                 "demo"));
  // Stops the model service and the Ollama model in one call, so that both kinds of process are
  // seen to vanish.
  ProcessStopRequest stop{
      std::vector<std::string>{std::string(kModelServiceID), "com.hbxapp.ollama"}};
  ASSERT_EQ(call("POST", "/devices/T1/process/stop", json::toJSON(stop)).status, 200);

  auto ps = fetchProcessStatus(*host, ctx, "demo", "T1");
  EXPECT_TRUE(ps.value.ollama.empty());
  EXPECT_TRUE(ps.value.services->empty());
  // The processes are already gone from the list, but the pod still reports 6 + 20 + 80 = 106 GiB.
  // After the sleep, which is longer than the release time, only the pod's own 6 GiB are left.
  EXPECT_EQ(fetchDeviceResources(*host, ctx, "demo", "T1").value.MemoryUsedBytes, 106 * kGiB);
  auto health = decoded<HealthResponse>(
      call("POST", "/devices/T1/services/health", json::toJSON(HealthRequest{8005, "/v1/models"})));
  EXPECT_FALSE(health.Healthy);
  EXPECT_NE(health.Error.find("connection refused"), std::string::npos);

  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(fetchDeviceResources(*host, ctx, "demo", "T1").value.MemoryUsedBytes, 6 * kGiB);

  // Deleting the service removes it; a second delete answers the platform's "gone" shape.
  std::string path = "/devices/T1/services/" + escapePathSegment(kModelServiceID);
  EXPECT_EQ(call("DELETE", path).status, 200);
  auto again = call("DELETE", path);
  EXPECT_EQ(again.status, 400);
  // The text sits under the key err here, not under the one errorText reads by default, and the
  // status is 400 instead of 404. Code that treats a repeated delete as done has to recognise this
  // form.
  EXPECT_EQ(errorText(again, "err"), "service directory not found");
  EXPECT_EQ(call("GET", path + "/resources").status, 404);
  // A stop request that names no processes is an error and does not mean to stop them all.
  EXPECT_EQ(call("POST", "/devices/T1/process/stop", json::Value::object()).status, 400);
}

TEST_F(SimTest, AConfiguredDeployFailureFailsTheCallAndTheProgressRecord) {
  Scenario s = testScenario();
  // The same text must turn up twice: in the error of the blocking call and in the progress
  // record, which stays readable after the failure with its finish time set.
  s.Users[0].Pods[0].DeployFailure = "CUDA out of memory";
  start(s);
  DeployServiceRequest req{.ServiceID = std::string(kModelServiceID), .Compose = "x"};
  auto failed = host->postHostJSON(Context(), &host->deploymentClient(),
                                   "/devices/T1/services/deploy", req, "demo");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text().find("CUDA out of memory"), std::string::npos);
  auto progress = decoded<HostServiceDeployStatus>(
      call("GET", "/devices/T1/services/progress?serviceId=" + std::string(kModelServiceID)));
  EXPECT_EQ(progress.Stage, "failed");
  EXPECT_EQ(progress.Error, "CUDA out of memory");
  EXPECT_GT(progress.FinishedAt, 0);
}

// A pod's model endpoint that cannot listen (another program holds its address) fails the
// service as a container whose port is taken exits: at the end of a deploy (the call answers its
// failure), and for a service that ran when the simulator started. Nothing says it is healthy.
TEST_F(SimTest, AModelEndpointThatCannotListenFailsItsService) {
  Scenario s = testScenario();
  const std::string ip = s.Users[0].Pods[0].IP;
  // T2 is offline in the standard scenario, so it is switched online as well. Its service counts
  // as deployed before the start, which covers the second way an endpoint can fail to listen.
  s.Users[0].Pods[1].Services[std::string(kModelServiceID)] = ScenarioService{
      .MemoryUsage = uint64_t(80 * kGiB), .Deploy = ScenarioDeploy{.StartedAt = 1700000000}};
  s.Users[0].Pods[1].Online = true;
  const std::string runningIP = s.Users[0].Pods[1].IP;
  auto holder = [](const std::string& address) {
    auto server = std::make_unique<http::Server>([](http::Request&, http::Response&) {}, nullptr,
                                                 transportLimits(Timings{}), 1);
    EXPECT_TRUE(server->listen(address, 8005));
    return server;
  };
  // Both addresses have to be occupied before start(), because T2's endpoint tries to listen while
  // the simulator starts. The servers hold their ports for as long as the pointers own them.
  auto taken = holder(ip);
  auto takenToo = holder(runningIP);
  start(s);
  const std::string progressPath =
      "/devices/{sn}/services/progress?serviceId=" + escapeQueryComponent(kModelServiceID);
  auto healthOf = [&](const std::string& sn) {
    return decoded<HealthResponse>(call("POST", "/devices/" + sn + "/services/health",
                                        json::toJSON(HealthRequest{8005, "/v1/models"})));
  };
  auto progressOf = [&](const std::string& sn) {
    std::string path = progressPath;
    // Replaces the 4 characters of {sn} in a copy, so the shared pattern can be used for either
    // pod.
    path.replace(path.find("{sn}"), 4, sn);
    return decoded<HostServiceDeployStatus>(call("GET", path));
  };

  // The service that ran at the start failed with it.
  EXPECT_FALSE(healthOf("T2").Healthy);
  auto before = progressOf("T2");
  EXPECT_EQ(before.Stage, "failed");
  EXPECT_NE(before.Error.find("model endpoint: listen tcp " + runningIP + ":8005: bind: "),
            std::string::npos)
      << before.Error;

  DeployServiceRequest req{.ServiceID = std::string(kModelServiceID), .Compose = "x"};
  auto deployed = host->postHostJSON(Context(), &host->deploymentClient(),
                                     "/devices/T1/services/deploy", req, "demo");
  ASSERT_FALSE(deployed);
  // ("external service start failed: model endpoint: ..." as the service words it)
  EXPECT_EQ(deployed.error().text(), "listen tcp " + ip + ":8005: bind: Address already in use");
  auto progress = progressOf("T1");
  EXPECT_EQ(progress.Stage, "failed");
  // The record keeps the prefix "model endpoint: ", which is absent from the error text of the
  // call checked above.
  EXPECT_EQ(progress.Error,
            "model endpoint: listen tcp " + ip + ":8005: bind: Address already in use");
  EXPECT_GT(progress.FinishedAt, 0);
  auto health = healthOf("T1");
  EXPECT_FALSE(health.Healthy);
  EXPECT_NE(health.Error.find("connection refused"), std::string::npos) << health.Error;
  auto ps = fetchProcessStatus(*host, Context(), "demo", "T1");
  ASSERT_TRUE(ps.ok());
  EXPECT_FALSE(ps.value.services->contains(std::string(kModelServiceID)));
  // The simulator's own state lists the failure under the pod's IP address and not under its
  // serial number.
  auto state = json::parse(testing::httpRequest("GET", sim->url() + "/sim/v1/state").body);
  ASSERT_TRUE(state);
  EXPECT_TRUE((*state)["modelEndpointErrors"].contains(ip));

  // Once the address is free, the next deploy's endpoint listens.
  taken.reset();
  ASSERT_TRUE(host->postHostJSON(Context(), &host->deploymentClient(),
                                 "/devices/T1/services/deploy", req, "demo"));
  EXPECT_TRUE(healthOf("T1").Healthy);
  EXPECT_EQ(testing::httpRequest("GET", "http://" + ip + ":8005/v1/models").status, 200);
}

}  // namespace
}  // namespace dsx::sim
