// The service's side of the host-bridge protocol held to the hand-written golden documents
// (tests/golden/hostbridge): the request bodies it sends, and the values it reads from the host's
// answers, over real HTTP on loopback.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <tuple>

#include "dsx/artifacts/artifact_preparation.hpp"
#include "dsx/artifacts/image_load.hpp"
#include "dsx/catalog/build_constants.hpp"
#include "dsx/catalog/model_artifacts.hpp"
#include "dsx/catalog/model_service.hpp"
#include "dsx/hostbridge/device_queries.hpp"
#include "dsx/startup/service_deploy.hpp"
#include "golden/golden_documents.hpp"

namespace dsx {
namespace {

using testing::comparable;
using testing::comparableText;
using testing::goldenJSON;
using testing::goldenText;

// Golden names are relative and carry no extension: requestDoc("health_request") gives
// "hostbridge/requests/health_request.json". Requests and answers have separate folders, so a
// document name is never looked up on the wrong side of the protocol.
std::string requestDoc(const std::string& name) {
  return "hostbridge/requests/" + name + ".json";
}
// The full form of an answer. GoldenHost serves these texts over HTTP and expectAnswer compares
// encodings with them, so one edit to such a document changes both what the service reads and what
// the tests expect.
std::string answerDoc(const std::string& name) {
  return "hostbridge/answers/" + name + ".json";
}
// The minimal form of the same answer: the keys that remain when a record holds nothing but zero
// values. Only expectAlwaysWritten reads it; the host below never serves it.
std::string requiredDoc(const std::string& name) {
  return "hostbridge/answers/" + name + ".required.json";
}

// An owning string, because the records and maps below are keyed and filled with std::string. The
// answer table in GoldenHost spells this id out in its paths, so a changed constant makes the
// progress and resources calls miss their entries and get a 404 until the table follows.
const std::string kServiceID(kModelServiceID);
using testing::GiB;

// The two archives of the golden download request.
const ArtifactFile kCacheArchive{
    .Name = "kestrelrun-cache-thor.tar",
    .Size = 2048,
    .SHA256 = "3f9d7a1c5b2e8f4061d3c7b9a5e2f8d4c6b1a7e3f9d5c2b8a4e6f1d3c7b9a5e2",
    .URL = "https://registry-cdn.hbxapp.net/cache/kestrelrun-cache-thor.tar"};
// The digest comes from the build constants while the golden request has it written out. A new
// runtime archive therefore fails the request test until the document is updated too. Size differs
// from the cache archive's 2048, so files given the wrong role would show.
const ArtifactFile kImageArchive{
    .Name = "kestrelrun-thor-0.6.6.tar.zst",
    .Size = 4096,
    .SHA256 = std::string(build::kRuntimeArchiveDigest),
    .URLs = {"https://www.modelscope.cn/models/hbxapp/Vela3.8-27B-KestrelRun-Runtime/resolve/"
             "2e4932d7b56f183154d9225a1bf7a47e14c47015/kestrelrun-thor-0.6.6.tar.zst",
             "https://huggingface.co/hbxapp/Vela3.8-27B-KestrelRun-Runtime/resolve/"
             "3b617b5e40180744cb69f512b3b91e8eac8de66f/kestrelrun-thor-0.6.6.tar.zst"},
    .URL = "https://registry-cdn.hbxapp.net/archives/kestrelrun-thor-0.6.6.tar.zst"};

// A host that answers each request target with its golden answer (an empty object where the
// service reads no answer) and keeps the body of the last request to each target.
class GoldenHost {
 public:
  // The returned handler captures this object by pointer, so the GoldenHost must outlive the
  // server that runs it. Each call records the body first and answers second: once a caller has
  // its answer, sent() can already find what it sent. The HTTP method plays no part, so a GET and
  // a POST to one target share a table entry and a recorded body.
  http::Handler handler() {
    return [this](http::Request& req, http::Response& res) {
      std::string target(req.target());
      auto body = req.readBody(1 << 20);
      {
        // The lock covers only the write to the map. Reading the body happens before it and
        // loading the golden text after it, so neither holds up another request or a call to
        // sent(). Targets without an answer are recorded as well, which helps to see what a
        // failing call asked for.
        std::lock_guard lock(mu_);
        bodies_[target] = body.value_or("");
      }
      res.setHeader("Content-Type", "application/json");
      // The table's keys leave out the base path but keep the query, so the match is on the exact
      // text: "/devices/SN1/services/progress" without its serviceId finds nothing and gets the
      // 404 below. bodies_, in contrast, is keyed by the full target.
      auto it = kAnswers.find(target.substr(kHostBasePath.size()));
      if (it == kAnswers.end()) {
        res.result(http::Status::not_found);
        res.body() = goldenText(answerDoc("error_body"));
      } else {
        // An empty document name stands for "{}", which keeps the answer valid JSON for calls such
        // as process/stop and services/deploy that have no golden answer.
        res.body() = it->second.empty() ? "{}" : goldenText(answerDoc(it->second));
      }
    };
  }

  // The last body sent to the host path, as comparable JSON.
  nlohmann::json sent(const std::string& path) {
    // Puts the base path back in front to match the key the handler stored. A missing entry uses
    // ADD_FAILURE because the fatal assertions can't be used in a function that returns a value;
    // the null JSON returned then goes on to the caller's comparison.
    std::lock_guard lock(mu_);
    auto it = bodies_.find(std::string(kHostBasePath) + path);
    if (it == bodies_.end()) {
      ADD_FAILURE() << "nothing was sent to " << path;
      return {};
    }
    return comparableText(it->second);
  }

 private:
  // Constant after its initialisation, so the handler reads it without taking mu_. Starting and
  // polling a job share one document, which means a poll shows no progress: tests must not wait
  // for a job here to finish.
  inline static const std::map<std::string, std::string> kAnswers = {
      {"/capabilities", "capabilities"},
      {"/devices", "devices"},
      {"/devices/SN1/resources", "device_resources"},
      {"/devices/SN1/process/status", "process_status"},
      {"/devices/SN1/process/stop", ""},
      {"/devices/SN1/artifacts/status", "artifact_status"},
      {"/devices/SN1/images/load", "image_load_response"},
      {"/devices/SN1/images/load/load-19", "image_load_response"},
      {"/devices/SN1/cache/restore", "cache_restore_response"},
      {"/devices/SN1/services/deploy", ""},
      {"/devices/SN1/services/progress?serviceId=kestrelrun-vela38-uncensored",
       "service_deploy_status"},
      {"/devices/SN1/services/health", "health_response"},
      {"/devices/SN1/services/kestrelrun-vela38-uncensored/resources", "service_resource_usage"},
      {"/artifacts/prepare", "artifact_prepare_response"},
      {"/artifacts/prepare/prep-7f3a", "artifact_prepare_response"},
  };

  // Guards bodies_ alone, which the server's handler writes while the test body reads it through
  // sent().
  std::mutex mu_;
  std::map<std::string, std::string> bodies_;  // request target → body
};

// The order of the members matters. The server's handler points into golden, and host needs the
// server's address and timings, so each is built after what it uses. Destruction runs the other
// way round and takes the server down before golden. Every test gets a fresh fixture and so starts
// with no recorded bodies.
struct GoldenWireTest : ::testing::Test {
  GoldenHost golden;
  testing::TestServer server{golden.handler()};
  Timings timings;
  HostBridge host{server.url(), timings};
  Context ctx;
};

// Each step makes a real call and then compares the body the host kept for that target. A target
// keeps only its last body, so the comparison has to come before another call to the same path.
TEST_F(GoldenWireTest, RequestBodiesAreTheGoldenRequests) {
  ASSERT_TRUE(requestArtifactPreparation(
      host, ctx, "demo", artifactNamespace(), kArtifactStoragePath,
      ArtifactMap{{"runtime-cache", {kCacheArchive}}, {"runtime-image", {kImageArchive}}}, true));
  EXPECT_EQ(golden.sent("/artifacts/prepare"), goldenJSON(requestDoc("artifact_prepare_request")));

  // The check before an upload: the ModelScope files, digests verified.
  auto status = fetchDeviceModelStatus(host, ctx, "demo", "SN1", kProviderModelScope, true);
  // ASSERT, not EXPECT: after a failed call the recorded body would be absent or incomplete, and a
  // comparison would only add noise to the real error.
  ASSERT_TRUE(status.ok()) << status.error->text();
  EXPECT_EQ(golden.sent("/devices/SN1/artifacts/status"),
            goldenJSON(requestDoc("artifact_status_request")));

  // A descriptor without an image reference loads the release image.
  RuntimeImageDescriptor image{
      .Name = kImageArchive.Name,
      .Image = "  ",
      .ImageID = "sha256:" + std::string(build::kRuntimeImageDigest),
      .Size = kImageArchive.Size,
      .SHA256 = kImageArchive.SHA256,
  };
  ImageLoadResponse loaded;
  // Two digests are in play: ImageID names the image itself, while SHA256 is that of the archive
  // file. Exchanging them would still compile but would no longer match the document. The decoded
  // answer is not examined here; the next test checks its values.
  ASSERT_TRUE(host.postHostJSON(ctx, &host.deploymentClient(), "/devices/SN1/images/load",
                                runtimeImageLoadRequest(image), "demo", &loaded));
  EXPECT_EQ(golden.sent("/devices/SN1/images/load"), goldenJSON(requestDoc("image_load_request")));

  std::string compose =
      "services:\n  kestrelrun:\n    image: "
      "registry.hbxapp.net/hbxapp/vela38-27b-kestrelrun:thor-0.6.6-cb2ebf0\n";
  ASSERT_TRUE(host.postHostJSON(ctx, &host.deploymentClient(), "/devices/SN1/services/deploy",
                                modelServiceDeployRequest(compose), "demo"));
  EXPECT_EQ(golden.sent("/devices/SN1/services/deploy"),
            goldenJSON(requestDoc("deploy_service_request")));

  // The host's health answer says Healthy with status code 200 from the first request on, so the
  // wait needs no change of state on the host to succeed.
  ASSERT_TRUE(waitHealthyWithProgress({host, timings, "SN1", "demo"}, ctx, {}, Time()));
  EXPECT_EQ(golden.sent("/devices/SN1/services/health"), goldenJSON(requestDoc("health_request")));

  // Records no caller sends yet are held to their documents by their encoding.
  CacheRestoreRequest restore{
      .StoragePath = std::string(kArtifactStoragePath),
      .ServiceID = kServiceID,
      .Name = kCacheArchive.Name,
      .Size = kCacheArchive.Size,
      .SHA256 = kCacheArchive.SHA256,
      .Fingerprint = "thor-0.6.6-cb2ebf0/sm110/vela38-27b",
      .RuntimeImageSHA256 = std::string(build::kRuntimeImageDigest),
  };
  // Encoded directly, without a request, so this holds the key names and values of the record but
  // says nothing about the path or client a call would use.
  EXPECT_EQ(comparable(json::toJSON(restore)), goldenJSON(requestDoc("cache_restore_request")));
  ProcessStopRequest stop{std::vector<std::string>{kServiceID, "com.hbxapp.ollama"}};
  EXPECT_EQ(comparable(json::toJSON(stop)), goldenJSON(requestDoc("process_stop_request")));
}

// expected is written by field name. Its encoding must be the golden answer itself, which holds
// every key name to the document; got must equal it field by field.
template <class T>
void expectAnswer(const std::string& name, const T& got, const T& expected) {
  // This comparison doesn't involve the decoded value, so a misspelt key in the encoding shows up
  // here. The next one catches a key that decoding misses: the field stays at zero in got while
  // expected has its value. That works only for fields whose golden value isn't zero, so new
  // fields should get a non-zero one where possible.
  EXPECT_EQ(comparable(json::toJSON(expected)), goldenJSON(answerDoc(name))) << name << ": keys";
  EXPECT_EQ(comparable(json::toJSON(got)), comparable(json::toJSON(expected)))
      << name << ": decoded values";
}

// A record at its zero values encodes to exactly the keys a host always writes.
template <class T>
void expectAlwaysWritten(const std::string& name, const T& zero = T{}) {
  EXPECT_EQ(comparable(json::toJSON(zero)), goldenJSON(requiredDoc(name))) << name;
}

// For answers whose record no call in this test hands back whole: capabilities and devices are
// only used or converted by their callers, and upload_result and error_body are decoded straight
// from the document.
template <class T>
T decodedGolden(const std::string& name) {
  // Value-initialised, so a field the document lacks reads as zero and not as leftover memory. A
  // failed decode is reported but doesn't stop the test; the comparison then runs on whatever was
  // filled in.
  T out{};
  auto st = json::decodeFirst(goldenText(answerDoc(name)), out, json::Mode::Lenient);
  EXPECT_TRUE(st) << name << ": " << st.error().text();
  return out;
}

TEST_F(GoldenWireTest, GoldenAnswersDecodeToTheirValues) {
  // Both checks depend on the golden capabilities: "aria2" as the downloader, and cacheRestore set
  // to true. Changing either in the document should be expected to fail here before the values are
  // compared.
  EXPECT_TRUE(host.requireAria2Downloader(ctx, "demo"));
  EXPECT_TRUE(host.requireRuntimeCacheRestore(ctx, "demo"));
  expectAnswer("capabilities", decodedGolden<HostCapabilities>("capabilities"),
               {.ProtocolVersion = "1.1",
                .ArtifactDownloader = "aria2",
                .Capabilities = {{"artifactDownload", true}, {"cacheRestore", true}}});

  HostDevice device{.SerialNumber = "SN1",
                    .Name = "书房算力舱",
                    .Model = "Thor T5000",
                    .IP = "192.168.31.20",
                    .AgentPort = 9443,
                    .Online = true,
                    .LastError = "agent restarted at 03:00"};
  expectAnswer("devices", decodedGolden<std::vector<HostDevice>>("devices"), {device});
  auto devices = fetchDevices(host, ctx, "demo");
  ASSERT_TRUE(devices) << devices.error().text();
  // Must stop the test if the size is wrong, because the next line takes a reference to element 0.
  ASSERT_EQ(devices->size(), 1u);
  const Device& d = (*devices)[0];
  // fetchDevices returns Device, not the wire's HostDevice, so the two are compared by their seven
  // shared fields. A field added to both types has to be added to both ties or it goes unchecked.
  EXPECT_EQ(std::tie(d.SerialNumber, d.Name, d.Model, d.IP, d.AgentPort, d.Online, d.LastError),
            std::tie(device.SerialNumber, device.Name, device.Model, device.IP, device.AgentPort,
                     device.Online, device.LastError));

  auto resources = fetchDeviceResources(host, ctx, "demo", "SN1");
  ASSERT_TRUE(resources.ok()) << resources.error->text();
  // All six sizes differ, so two fields read from each other's keys would fail. They also add up:
  // 26 + 102 = 128 and 16 + 48 = 64. The totals don't fit in 32 bits, which would expose a
  // narrower field.
  expectAnswer("device_resources", resources.value,
               {.MemoryTotalBytes = 128 * GiB,
                .MemoryUsedBytes = 26 * GiB,
                .MemoryAvailableBytes = 102 * GiB,
                .VRAMTotalBytes = 64 * GiB,
                .VRAMUsedBytes = 16 * GiB,
                .VRAMAvailableBytes = 48 * GiB,
                .CapturedAt = 1767225600});

  auto processes = fetchProcessStatus(host, ctx, "demo", "SN1");
  ASSERT_TRUE(processes.ok()) << processes.error->text();
  // The fetch returns its two parts under names of its own, so the wire record is rebuilt from
  // them before it is compared.
  expectAnswer(
      "process_status",
      HostProcessStatus{.OllamaPs = processes.value.ollama, .Services = processes.value.services},
      {.OllamaPs = std::vector<HostOllamaProcess>{{.PkgID = "com.hbxapp.ollama",
                                                   .Name = "qwen3:32b",
                                                   .Model = "qwen3:32b-q4_K_M",
                                                   .MemoryUsage = 20 * uint64_t(GiB)}},
       .Services = std::map<std::string, HostServiceStatus>{
           {kServiceID, {.MemoryUsage = 80 * uint64_t(GiB)}}}});

  auto usage = fetchServiceResources(host, ctx, "demo", "SN1");
  ASSERT_TRUE(usage.ok()) << usage.error->text();
  expectAnswer("service_resource_usage", usage.value,
               {.DiskUsageBytes = 32 * GiB, .ReclaimableBytes = 28 * GiB, .Estimated = true});

  auto store = fetchDeviceModelStatus(host, ctx, "demo", "SN1", kProviderModelScope, false);
  ASSERT_TRUE(store.ok()) << store.error->text();
  // One file present and one absent show both values of the map; Missing repeats just the absent
  // one and Ready is false. The last argument of the fetch differs from the request test, but the
  // host answers the same whatever the body says.
  expectAnswer("artifact_status", store.value,
               {.Root = "/hbxapp/agent/models",
                .Ready = false,
                .Artifacts = {{"target/config.json", true}, {"draft/model.safetensors", false}},
                .Missing = {"draft/model.safetensors"},
                .YarnReady = true});

  // The byte counts agree with the files: 2048 + 2152 = 4200 of 2048 + 4096 = 6144. The overall
  // Progress of 42 does not follow from them, as 4200 / 6144 is about 68 percent, so it passes
  // only if the host's figure is kept as sent. CurrentFileIndex counts from one: 2 is the second
  // entry, the image.
  ArtifactPrepareResponse job{
      .JobID = "prep-7f3a",
      .Status = "running",
      .Phase = "downloading",
      .Root = "/AI 模型/Thor Vela 3.8 27B KestrelRun",
      .Progress = 42,
      .CurrentBytes = 4200,
      .TotalBytes = 6144,
      .SpeedBytesPerSecond = 1500,
      .ETASeconds = 2,
      .Estimated = true,
      .TotalFiles = 2,
      .CompletedFiles = 1,
      .CurrentFile = "kestrelrun-thor-0.6.6.tar.zst",
      .CurrentFileIndex = 2,
      .Files = {{.Role = "runtime-cache",
                 .Name = "kestrelrun-cache-thor.tar",
                 .Status = "completed",
                 .DownloadedBytes = 2048,
                 .TotalBytes = 2048,
                 .Progress = 100},
                {.Role = "runtime-image",
                 .Name = "kestrelrun-thor-0.6.6.tar.zst",
                 .Status = "downloading",
                 .DownloadedBytes = 2152,
                 .TotalBytes = 4096,
                 .Progress = 52}},
      .Message = "正在下载 kestrelrun-thor-0.6.6.tar.zst",
      .Error = "mirror registry-cdn.hbxapp.net unreachable, using the next one"};
  auto started = requestArtifactPreparation(host, ctx, "demo", artifactNamespace(),
                                            kArtifactStoragePath, {}, true);
  ASSERT_TRUE(started) << started.error().text();
  expectAnswer("artifact_prepare_response", *started, job);
  // The id becomes part of the path, so it has to be the "prep-7f3a" of the answer table. The same
  // document comes back, hence the same expected job.
  auto polled = fetchArtifactPreparation(host, ctx, "demo", job.JobID);
  ASSERT_TRUE(polled) << polled.error().text();
  expectAnswer("artifact_prepare_response", *polled, job);

  // The serial number comes before "demo" here, while the device fetches above take them the other
  // way round. Both are strings, so a swap compiles and only shows as a path the host doesn't
  // know.
  auto load = fetchImageLoad(host, ctx, "SN1", "demo", "load-19");
  ASSERT_TRUE(load) << load.error().text();
  // Size is 4096 but TotalBytes 4095, so that one can't pass for the other. The flags are all true
  // although the job is still running: the values are chosen to be visible after decoding, not to
  // describe a likely state.
  expectAnswer("image_load_response", *load,
               {.JobID = "load-19",
                .Status = "running",
                .Phase = "transferring",
                .Message = "正在传输运行镜像",
                .Name = "kestrelrun-thor-0.6.6.tar.zst",
                .Size = 4096,
                .Loaded = true,
                .Reused = true,
                .Progress = 37,
                .CurrentBytes = 1515,
                .TotalBytes = 4095,
                .SpeedBytesPerSecond = 981,
                .ETASeconds = 3,
                .Estimated = true,
                .Error = "retrying the transfer"});

  CacheRestoreResponse restored;
  ASSERT_TRUE(host.postHostJSON(ctx, &host.deploymentClient(), "/devices/SN1/cache/restore",
                                CacheRestoreRequest{}, "demo", &restored));
  expectAnswer(
      "cache_restore_response", restored,
      {.Name = "kestrelrun-cache-thor.tar", .Size = 2048, .Restored = true, .Reused = true});

  auto progress = fetchServiceDeployProgress({host, timings, "SN1", "demo"}, ctx, kServiceID);
  ASSERT_TRUE(progress) << progress.error().text();
  // Progress and PhaseProgress differ, and the three times lie 60 apart, so exchanged keys are
  // noticed. FinishedAt is set despite the running status for the same reason: a zero would not
  // prove that it is read.
  expectAnswer(
      "service_deploy_status", *progress,
      {.ServiceID = kServiceID,
       .Stage = "loading_weights",
       .Status = "running",
       .Progress = 55,
       .AggregateProgress = true,
       .PhaseProgress = 30,
       .Estimated = true,
       .Message = "正在加载模型权重",
       .State = "running",
       .Health = "starting",
       .CurrentImage = "registry.hbxapp.net/hbxapp/vela38-27b-kestrelrun:thor-0.6.6-cb2ebf0",
       .CurrentLayer = "sha256:0a1b2c3d",
       .Current = 3,
       .Total = 10,
       .StartedAt = 1767225600,
       .UpdatedAt = 1767225660,
       .FinishedAt = 1767225720,
       .Error = "layer 4 retried"});

  HealthResponse health;
  ASSERT_TRUE(host.postHostJSON(ctx, &host.client(), "/devices/SN1/services/health",
                                HealthRequest{}, "demo", &health));
  // Body is a string that happens to contain JSON. It must come through as text, with its quotes
  // intact, and not as a nested object.
  expectAnswer("health_response", health,
               {.Healthy = true,
                .StatusCode = 200,
                .Body = R"({"object":"list","data":[{"id":"vela-3.8-27b-uncensored",)"
                        R"("object":"model"}]})",
                .Error = "first probe refused"});

  expectAnswer("upload_result", decodedGolden<UploadResult>("upload_result"), {.Reused = true});

  // The first non-blank of detail, error, err is the message.
  EXPECT_EQ(hostResponseError("404 Not Found", goldenText(answerDoc("error_body"))).text(),
            "pod SN1 is offline");
  // All three messages are filled in and different, so the check above proves that detail wins,
  // and this one that each key reaches its own field.
  expectAnswer("error_body", decodedGolden<HostErrorBody>("error_body"),
               {.Detail = "pod SN1 is offline",
                .Error = "agent unreachable",
                .Err = "dial tcp 192.168.31.20:9443: i/o timeout"});
}

TEST(GoldenWire, ZeroRecordsWriteOnlyTheKeysAHostAlwaysWrites) {
  expectAlwaysWritten<HostCapabilities>("capabilities");
  // A list of one zero device: an empty list would encode to [] and check no device key at all.
  expectAlwaysWritten<std::vector<HostDevice>>("devices", {HostDevice{}});
  expectAlwaysWritten<HostDeviceResources>("device_resources");
  expectAlwaysWritten<HostProcessStatus>("process_status");
  expectAlwaysWritten<HostServiceResourceUsage>("service_resource_usage");
  expectAlwaysWritten<ArtifactStatus>("artifact_status");
  expectAlwaysWritten<ArtifactPrepareResponse>("artifact_prepare_response");
  expectAlwaysWritten<ImageLoadResponse>("image_load_response");
  expectAlwaysWritten<CacheRestoreResponse>("cache_restore_response");
  expectAlwaysWritten<HostServiceDeployStatus>("service_deploy_status");
  expectAlwaysWritten<HealthResponse>("health_response");
  expectAlwaysWritten<UploadResult>("upload_result");
  expectAlwaysWritten<HostErrorBody>("error_body");
}

}  // namespace
}  // namespace dsx
