// The host-bridge client against a real HTTP server on loopback serving canned answers.
#include "dsx/hostbridge/host_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "dsx/hostbridge/device_queries.hpp"
#include "dsx/hostbridge/host_fault.hpp"
#include "support/test_support.hpp"

namespace dsx {
namespace {

using namespace std::chrono_literals;
using testing::TestServer;

// A host whose answer is set per test; it remembers the last request it saw.
struct CannedHost {
  // Copies taken of one request, so a test can check them after the call has returned.
  // hadUserHeader keeps a missing header apart from an empty one, which userHeader alone would
  // show as the same empty string.
  struct Seen {
    std::string target, method, body, contentType, userHeader;
    bool hadUserHeader = false;
  };
  // Guards last and answer: the server writes and reads them while it serves a request, the test's
  // own thread through seen() and setAnswer().
  std::mutex mu;
  Seen last;
  std::function<void(http::Request&, http::Response&)> answer =
      [](http::Request&, http::Response& res) { res.body() = "{}"; };

  // What the host saw of the last request.
  Seen seen() {
    std::lock_guard lock(mu);
    return last;
  }

  void setAnswer(std::function<void(http::Request&, http::Response&)> f) {
    std::lock_guard lock(mu);
    answer = std::move(f);
  }

  // The returned handler keeps a pointer to this object, so the CannedHost must outlive the server
  // that runs it.
  http::Handler handler() {
    return [this](http::Request& req, http::Response& res) {
      // Read before the lock is taken, so a slow body holds up no one. A body that can't be read
      // within 1 MiB is recorded as empty.
      auto body = req.readBody(1 << 20);
      {
        std::lock_guard lock(mu);
        last.target = std::string(req.target());
        last.method = std::string(req.method());
        last.body = body.value_or("");
        last.contentType = std::string(req.header("Content-Type"));
        last.hadUserHeader = req.headers().find("X-QV-User-ID") != req.headers().end();
        last.userHeader = std::string(req.header("X-QV-User-ID"));
      }
      // The answer is copied under the lock but run without it. An answer may lock mu itself, as
      // answerPerProvider's does, and would deadlock on the held mutex; one that sleeps would
      // block setAnswer() and seen() meanwhile.
      std::function<void(http::Request&, http::Response&)> current;
      {
        std::lock_guard lock(mu);
        current = answer;
      }
      current(req, res);
    };
  }
};

// Member order matters: server is built from canned's handler, so canned must come first, and it
// is then destroyed after the server that still points to it. The host waits for SetUp because it
// needs the server's URL.
struct HostClientTest : ::testing::Test {
  CannedHost canned;
  TestServer server{canned.handler()};
  Timings timings;
  std::unique_ptr<HostBridge> host;
  void SetUp() override { host = std::make_unique<HostBridge>(server.url(), timings); }
  void answerWith(int status, std::string body) {
    // Captured by value, since the answer runs long after this call has returned.
    canned.setAnswer([status, body](http::Request&, http::Response& res) {
      res.result(static_cast<http::Status>(status));
      res.body() = body;
    });
  }
};

TEST_F(HostClientTest, PathsHeadersAndEscaping) {
  answerWith(200, R"({"memoryTotalBytes":100})");
  auto r = fetchDeviceResources(*host, {}, "  alice  ", "SN/1 x");
  ASSERT_TRUE(r.ok()) << r.error->text();
  // The slash of the serial must become %2F, or it would split the path into one more segment. A
  // space is %20 here, but a plus sign in escapeQueryComponent below.
  EXPECT_EQ(canned.seen().target, "/model-host/v1/devices/SN%2F1%20x/resources");
  EXPECT_EQ(canned.seen().method, "GET");
  EXPECT_EQ(canned.seen().contentType, "application/json");
  EXPECT_EQ(canned.seen().userHeader, "alice");

  // The result is ignored on purpose: only the request that reached the host counts.
  fetchDeviceResources(*host, {}, "   ", "SN1");
  EXPECT_FALSE(canned.seen().hadUserHeader) << "a blank user id sends no header";

  EXPECT_EQ(escapeQueryComponent("a b/c"), "a+b%2Fc");
  EXPECT_EQ(host->hostPath("/devices"), server.url() + "/model-host/v1/devices");
}

TEST_F(HostClientTest, PostSendsCompactJSONAndDecodesAnyTwoHundred) {
  // One answer checks several tolerances: a 2xx other than 200, an unknown key, and text after the
  // end of the JSON value.
  answerWith(202, R"({"root":"/data/models","ready":true,"extra":1} trailing)");
  ArtifactStatusRequest req;
  req.Namespace = "ns";
  ArtifactStatus status;
  auto st = host->postHostJSON({}, nullptr, "/devices/x/artifacts/status", req, "u", &status);
  ASSERT_TRUE(st) << st.error().text();
  // An artifact list that was never filled is sent as null, not as an empty array.
  EXPECT_EQ(canned.seen().body, R"({"namespace":"ns","artifacts":null,"verifySha256":false})");
  EXPECT_EQ(status.Root, "/data/models");
  EXPECT_TRUE(status.Ready);

  answerWith(204, "");
  EXPECT_TRUE(host->postHostJSON({}, nullptr, "/x", req, "u")) << "no target: any 2xx, body unread";
}

// The host's own message of a failure is the cause of the plain words a user reads.
TEST_F(HostClientTest, FailureAnswersBecomeOneMessage) {
  struct Case {
    int status;
    std::string body;
    std::string message;
  };
  // A blank detail gives way to error, then err. The start-failed prefix goes whatever its case,
  // along with one further segment if there is one: "compose up: container exited" leaves
  // "container exited", while "oom" stays whole. A blank body falls back to the status line, and
  // JSON with none of the known keys is shown as it came.
  const Case cases[] = {
      {500, R"({"detail":"   ","error":"disk full"})", "disk full"},
      {400, R"({"err":"bad thing"})", "bad thing"},
      {502, "External Service Start Failed: compose up: container exited", "container exited"},
      {502, R"({"err":"external service start failed:oom"})", "oom"},
      {502, R"({"err":"EXTERNAL SERVICE START FAILED: oom"})", "oom"},
      {500, "", "主程序返回 500 Internal Server Error"},
      {500, "   \n ", "主程序返回 500 Internal Server Error"},
      {409, R"({"message":"busy"})", R"({"message":"busy"})"},
      {500, "kestrelrun-vela38-uncensored crashed", "Vela 3.8 27B crashed"},
      {404, "plain words", "plain words"},
  };
  for (const auto& c : cases) {
    answerWith(c.status, c.body);
    auto st = host->postHostJSON({}, nullptr, "/x", ProcessStopRequest{}, "u");
    ASSERT_FALSE(st) << c.body;
    // Asserted rather than expected, because the next line dereferences the cause.
    ASSERT_NE(st.error().cause(), nullptr) << c.body;
    EXPECT_EQ(st.error().cause()->text(), c.message) << c.body;
  }
}

// The fixture makes a new server and client for each test, so the first call can't find an open
// connection, and the second shows that one is kept across different paths.
TEST_F(HostClientTest, ConnectionsAreReusedBetweenCalls) {
  answerWith(200, "{}");
  auto first = host->doJSONWithClient({}, nullptr, "GET", host->hostPath("/a"), std::nullopt, "u");
  auto second = host->doJSONWithClient({}, nullptr, "GET", host->hostPath("/b"), std::nullopt, "u");
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(first->reusedConnection);
  EXPECT_TRUE(second->reusedConnection);
}

TEST_F(HostClientTest, FailureBodiesAreReadToOneMebibyte) {
  // The body is 3 MiB of plain text that no message rule would shorten, so the 1,048,576
  // characters that remain are down to the read limit alone.
  answerWith(500, std::string(3 << 20, 'x'));
  auto st = host->postHostJSON({}, nullptr, "/x", ProcessStopRequest{}, "u");
  ASSERT_FALSE(st);
  ASSERT_NE(st.error().cause(), nullptr);
  EXPECT_EQ(st.error().cause()->text().size(), size_t{1} << 20);
}

TEST_F(HostClientTest, QueriesNeedExactlyTwoHundredAndDecodableAnswers) {
  // The same 204 that satisfies a post without a target is a failure here, since a query has to
  // return data.
  answerWith(204, "");
  auto devices = fetchDevices(*host, {}, "u");
  ASSERT_FALSE(devices);
  EXPECT_EQ(devices.error().text(), "主程序处理请求时出错");
  EXPECT_EQ(devices.error().cause()->text(), "device host returned 204 No Content");

  // Unlike a post's failure, a query's cause keeps the status and the raw body; the error key
  // isn't picked out.
  answerWith(500, R"({"error":"ignored"})");
  auto processes = fetchProcessStatus(*host, {}, "u", "SN");
  ASSERT_FALSE(processes.ok());
  EXPECT_EQ(processes.error->cause()->text(),
            R"(process status host returned 500 Internal Server Error: {"error":"ignored"})");

  // A 200 with an unreadable body counts as transient, so a caller that rides out such faults may
  // ask again.
  answerWith(200, "not json");
  devices = fetchDevices(*host, {}, "u");
  ASSERT_FALSE(devices);
  EXPECT_EQ(devices.error().text(), "主程序的回答不完整");
  EXPECT_TRUE(isTransient(devices.error()));
  EXPECT_NE(devices.error().detail().find("decode devices: "), std::string::npos);

  // A key of the wrong JSON type fails; what was decoded before it is kept.
  answerWith(200, R"({"memoryTotalBytes":100,"memoryUsedBytes":"lots"})");
  // The result carries value and error side by side, so a value can be partly filled although ok()
  // is false.
  auto resources = fetchDeviceResources(*host, {}, "u", "SN");
  ASSERT_FALSE(resources.ok());
  EXPECT_EQ(resources.value.MemoryTotalBytes, 100);

  // JSON null is accepted as a list with no devices, not reported as a decoding error.
  answerWith(200, "null");
  devices = fetchDevices(*host, {}, "u");
  ASSERT_TRUE(devices);
  EXPECT_TRUE(devices->empty());
}

TEST_F(HostClientTest, DeviceListKeepsSupportedPodsInOrder) {
  answerWith(200, R"([
    {"serialNumber":"A","name":"one","model":"NVIDIA Jetson AGX Thor","ip":"10.0.0.1","agentPort":9,"online":true},
    {"serialNumber":"B","name":"two","model":"Jetson AGX Orin","online":true},
    {"serialNumber":"C","name":"","model":"T5000 Developer Kit","online":false,"lastError":"gone"}])");
  auto devices = fetchDevices(*host, {}, "u");
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 2u);
  // B is dropped for its model alone, while C stays although it is offline and nameless. Port 8005
  // is filled in for both, as the host sent none. An agentPort or lastError that wasn't sent is
  // left out, but an empty ip is still written.
  EXPECT_EQ(json::encode(json::toJSON(*devices)),
            R"([{"serialNumber":"A","name":"one","model":"NVIDIA Jetson AGX Thor","ip":"10.0.0.1",)"
            R"("port":8005,"agentPort":9,"online":true,"modelReady":false},)"
            R"({"serialNumber":"C","name":"","model":"T5000 Developer Kit","ip":"","port":8005,)"
            R"("online":false,"modelReady":false,"lastError":"gone"}])");
  // Index 1 is C, since B is gone; its empty name makes the serial number stand in.
  EXPECT_EQ((*devices)[1].NameOrSerial(), "C");
}

TEST_F(HostClientTest, CapabilityChecks) {
  struct Case {
    std::string body;
    bool aria2;
    bool cache;
  };
  // The downloader needs both the exact name, with no change of case and no trimming, and the
  // artifactDownload flag. cacheRestore is judged on its own, whatever the downloader, and an
  // absent flag counts as false.
  const Case cases[] = {
      {R"({"artifactDownloader":"aria2","capabilities":{"artifactDownload":true,"cacheRestore":true}})",
       true, true},
      {R"({"artifactDownloader":"Aria2","capabilities":{"artifactDownload":true}})", false, false},
      {R"({"artifactDownloader":" aria2","capabilities":{"artifactDownload":true}})", false, false},
      {R"({"artifactDownloader":"aria2"})", false, false},
      {R"({"capabilities":{"cacheRestore":true}})", false, true},
  };
  for (const auto& c : cases) {
    answerWith(200, c.body);
    auto aria = host->requireAria2Downloader({}, "u");
    EXPECT_EQ(aria.has_value(), c.aria2) << c.body;
    if (!aria) {
      EXPECT_EQ(aria.error().text(),
                "host does not provide the required Aria2 artifact downloader");
    }
    auto cache = host->requireRuntimeCacheRestore({}, "u");
    EXPECT_EQ(cache.has_value(), c.cache) << c.body;
    if (!cache) {
      EXPECT_EQ(cache.error().text(),
                "host does not provide the required warm-cache restore capability");
    }
  }
  // A status other than 200 is a failed call, not a missing capability, so the cause names the
  // status instead.
  answerWith(204, "");
  auto st = host->requireAria2Downloader({}, "u");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().cause()->text(), "host capabilities returned 204 No Content");
}

TEST_F(HostClientTest, TransportFailuresTimeOutAndCancellation) {
  // Nothing listens on the port any more: connection refused, said in plain words and weather;
  // curl's own words stay in the cause.
  uint16_t closed = testing::freePort();
  HostBridge nowhere("http://127.0.0.1:" + std::to_string(closed), timings);
  auto st = nowhere.requireAria2Downloader({}, "u");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "与主程序的连接中断");
  EXPECT_TRUE(isTransient(st.error()));
  // The address belongs in the detail for the log, not in the text the user reads.
  EXPECT_NE(st.error().detail().find("127.0.0.1"), std::string::npos) << st.error().detail();

  // A host that never answers (until the server closes).
  canned.setAnswer([](http::Request& req, http::Response& res) {
    req.context().sleep(120s);
    res.body() = "{}";
  });
  // A separate client gets the 200 ms limit, so the fixture's host keeps its longer one and the
  // cancellation below can't be mistaken for a time-out.
  Timings shortTimings;
  shortTimings.queryTimeout = 200ms;
  HostBridge impatient(server.url(), shortTimings);
  auto timedOut = fetchDevices(impatient, {}, "u");
  ASSERT_FALSE(timedOut);
  EXPECT_TRUE(timedOut.error().isDeadlineExceeded()) << timedOut.error().text();
  EXPECT_EQ(timedOut.error().text(), "主程序长时间没有响应");
  EXPECT_TRUE(isTransient(timedOut.error()));

  auto [ctx, cancel] = Context::withCancel({});
  // Written by the canceller thread and read by this one, hence atomic. It is set before cancel(),
  // so the measured span includes the cancellation itself.
  std::atomic<std::chrono::steady_clock::time_point> cancelledAt{};
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancelledAt = std::chrono::steady_clock::now();
    cancel();
  });
  auto cancelled = fetchDevices(*host, ctx, "u");
  auto returned = std::chrono::steady_clock::now();
  // Joined before the first assertion that can leave the test: destroying a thread that is still
  // joinable would terminate the whole binary.
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().isCanceled()) << cancelled.error().text();
  EXPECT_FALSE(isTransient(cancelled.error())) << "a call its caller gave up is not weather";
  // Long before the query client's own time-out; how quickly is measured by the benchmarks.
  EXPECT_LT(returned - cancelledAt.load(), 5s);
}

TEST(HostClientStreaming, StreamedBodiesAreSentChunkedWithoutLength) {
  // A host that counts the body it receives.
  TestServer counting([](http::Request& req, http::Response& res) {
    char buf[65536];
    size_t total = 0;
    // Zero bytes mark the end of the body, and a failed read ends the loop as well. The total then
    // falls short and the final comparison catches it.
    while (auto n = req.readSome(buf, sizeof buf)) {
      if (*n == 0) break;
      total += *n;
    }
    // The header and the count travel back in the answer, so the test can check both from the
    // client's side.
    res.body() = std::string(req.header("Transfer-Encoding")) + " " + std::to_string(total);
  });
  HostBridge host(counting.url(), Timings{});
  size_t left = 5 << 20;
  // Hands out at most what is left, then returns 0 as the end of the body. The source states no
  // length in advance, which is why the request has to be chunked. It captures left by reference,
  // so left must live until the call is done.
  http::BodySource source = [&](char* dst, size_t n) -> Result<size_t> {
    size_t k = std::min(n, left);
    std::fill_n(dst, k, 'z');
    left -= k;
    return k;
  };
  auto res = host.newRequestWithClient({}, &host.deploymentClient(), "POST",
                                       host.hostPath("/upload"), source, "application/x-test", "u");
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->body, "chunked " + std::to_string(5 << 20));
}

TEST(HostResources, Normalization) {
  constexpr int64_t GiB = int64_t(1) << 30;
  struct Case {
    HostDeviceResources in, out;
  };
  // Each row holds two groups of three, which behave as total, used and remaining, and a last
  // number passed through. A group without figures takes them from the other. A remainder of 0 is
  // worked out: 100 and 30 give 70, while 100 and 120 give 0 rather than -20. Out-of-range input
  // is clamped: -5 becomes 0, and 300 of 100 becomes 100.
  const Case cases[] = {
      {{0, 0, 0, 64 * GiB, 10 * GiB, 54 * GiB, 7},
       {64 * GiB, 10 * GiB, 54 * GiB, 64 * GiB, 10 * GiB, 54 * GiB, 7}},
      {{100, 0, 0, 100, 0, 0, 0}, {100, 0, 100, 100, 0, 100, 0}},
      {{100, 120, 0, 0, 0, 0, 0}, {100, 120, 0, 100, 120, 0, 0}},
      {{100, -5, 300, 0, 0, 0, 0}, {100, 0, 100, 100, 0, 100, 0}},
      {{100, 0, 0, 100, 30, 0, 0}, {100, 30, 70, 100, 30, 70, 0}},
      {{0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    auto got = normalizeHostResources(c.in);
    // Comparing the encoded text checks the fields together and prints both sides readably on a
    // mismatch.
    EXPECT_EQ(json::encode(json::toJSON(got)), json::encode(json::toJSON(c.out)))
        << json::encode(json::toJSON(c.in));
  }
}

TEST(HostDevices, SupportedModels) {
  // Either "thor" in any case or "T5000" anywhere in the model is enough; "Jetson" alone is not,
  // and "T500" is one digit short.
  for (const char* yes : {"NVIDIA Jetson AGX Thor", "jetson-thor", "T5000 Developer Kit", "THOR"}) {
    EXPECT_TRUE(isSupportedDevice(yes)) << yes;
  }
  for (const char* no : {"Jetson AGX Orin", "", "T500"})
    EXPECT_FALSE(isSupportedDevice(no)) << no;
}

TEST(HostErrors, NormalizeMessage) {
  // Only text that starts with the known prefix loses a segment, and just one: "compose: a: b"
  // becomes "a: b". "something else: x" has no such prefix and keeps its colon.
  const std::pair<const char*, const char*> cases[] = {
      {"  external service start failed: compose: a: b  ", "a: b"},
      {"External service start failed:no separator", "no separator"},
      {"something else: x", "something else: x"},
      {"vela3.8-27b-uncensored-mlx4-dflash2 missing", "Vela 3.8 27B missing"},
  };
  for (auto [in, out] : cases)
    EXPECT_EQ(normalizeHostErrorMessage(in), out) << in;
}

// The pod's model store, asked per provider; the host tells them apart by the hub in the URLs.
struct ModelStatusTest : HostClientTest {
  void answerPerProvider(std::function<void(bool huggingface, http::Response&)> f) {
    canned.setAnswer([this, f](http::Request&, http::Response& res) {
      bool huggingface;
      {
        // The handler has let go of this mutex before it runs the answer, and has already recorded
        // the body being looked at here.
        std::lock_guard lock(canned.mu);
        huggingface = canned.last.body.find("huggingface.co") != std::string::npos;
      }
      f(huggingface, res);
    });
  }
};

TEST_F(ModelStatusTest, RootValidationAndProviderFallback) {
  // Refused are the file system root in its various spellings, a relative path, an empty one and
  // one with a line break, even though the host says ready. Encoding the root as JSON keeps the
  // line break valid in the answer, so it is the path check that fails and not the decoding.
  for (const char* root : {"/", "  /  ", "//", "/.", "data/models", "", "/data/\nmodels"}) {
    answerWith(200, std::string(R"({"ready":true,"root":)") + json::encode(root) + "}");
    auto got = fetchDeviceModelStatus(*host, {}, "u", "SN", "modelscope", false);
    ASSERT_FALSE(got.ok()) << root;
    EXPECT_EQ(got.error->text(), "算力舱返回了无效的模型目录");
  }
  answerWith(200, R"({"ready":true,"root":"/data/models"})");
  EXPECT_TRUE(fetchDeviceModelStatus(*host, {}, "u", "SN", "huggingface", true).ok());
  EXPECT_NE(canned.seen().body.find(R"("verifySha256":true)"), std::string::npos);

  // ModelScope answers not ready with a valid root, Hugging Face cannot be reached.
  answerPerProvider([](bool hf, http::Response& res) {
    if (hf) {
      res.dropConnection = true;
      return;
    }
    res.body() = R"({"ready":false,"root":"/data/models","missing":["target/a"]})";
  });
  // An answer with a valid root outweighs the other provider's failure, even when it says not
  // ready: the caller still learns where the models go.
  auto got = fetchModelStatus(*host, {}, "u", "SN");
  ASSERT_TRUE(got.ok()) << got.error->text();
  EXPECT_EQ(got.value.Root, "/data/models");
  EXPECT_FALSE(got.value.Ready);

  // Both fail: the Hugging Face error is reported.
  answerPerProvider([](bool hf, http::Response& res) {
    res.result(http::Status::internal_server_error);
    res.body() = hf ? "hf broke" : "ms broke";
  });
  got = fetchModelStatus(*host, {}, "u", "SN");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error->cause()->text(), "hf broke");

  // Hugging Face ready after ModelScope not ready.
  answerPerProvider([](bool hf, http::Response& res) {
    // The roots differ so that the result shows whose answer was returned: the ready one wins over
    // the earlier one that wasn't.
    res.body() = hf ? R"({"ready":true,"root":"/hf"})" : R"({"ready":false,"root":"/ms"})";
  });
  got = fetchModelStatus(*host, {}, "u", "SN");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value.Root, "/hf");

  // Neither provider gives a usable root.
  answerWith(200, R"({"ready":false,"root":""})");
  got = fetchModelStatus(*host, {}, "u", "SN");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error->text(), "算力舱返回了无效的模型目录");
}

}  // namespace
}  // namespace dsx
