// The service frame over real HTTP: headers, preflight, routes, health and the landing page,
// and the options and construction rules of the process.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <yaml-cpp/yaml.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "dsx/frame/json_headers.hpp"
#include "dsx/frame/options.hpp"
#include "dsx/server.hpp"
#include "support/test_support.hpp"

namespace dsx {
namespace {

using testing::httpRequest;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TestServer;

// Runs a complete server over real HTTP for each test, with its data in a temporary directory.
// Members are destroyed in reverse order, so the directory outlives the server that writes to it.
struct FrameTest : ::testing::Test {
  TempDir dir;
  std::unique_ptr<Server> server;
  std::unique_ptr<TestServer> http;

  // The backend address is a loopback port where normally nothing listens, so these tests cannot
  // depend on a backend's answers.
  void start() {
    auto s = NewServer("http://127.0.0.1:1/", dir.path());
    ASSERT_TRUE(s) << s.error().text();
    server = std::move(*s);
    // The second callback looks up the server through this on each request, so the server must
    // stay alive as long as the HTTP side does.
    http = std::make_unique<TestServer>(
        server->Handler(), [this](const http::Request& req) { return server->isQuick(req); });
  }
  void SetUp() override {
    // The variable is set only until SetUp returns, so the origins have to be read while the
    // server is constructed. The blanks and the empty entry in the list are deliberate: just the
    // two real origins should come out of it.
    ScopedEnv origins("VELA_DSX_ALLOWED_ORIGINS",
                      " https://atrium.box.example.com , ,http://b.test");
    start();
  }
  void TearDown() override {
    // The HTTP side goes first, because its handler and callback still reach into the server.
    http.reset();
    server->Close();
  }
};

// A listed origin is echoed back with credentials allowed; any other gets "*" without them, a pair
// browsers refuse for credentialed requests. The Origin value is trimmed before matching, but
// letter case counts, so "ATRIUM" is not "atrium".
TEST_F(FrameTest, CrossOriginHeaders) {
  struct Case {
    std::vector<std::string> headers;
    const char* allowOrigin;
    bool credentials;
  };
  const Case cases[] = {
      {{}, "*", false},
      {{"Origin:   https://atrium.box.example.com  "}, "https://atrium.box.example.com", true},
      {{"Origin: http://b.test"}, "http://b.test", true},
      {{"Origin: https://evil.example"}, "*", false},
      {{"Origin: https://ATRIUM.box.example.com"}, "*", false},
  };
  for (const auto& c : cases) {
    // The second path has no route: its 404 must carry the same headers as a real answer.
    for (const char* path : {"/api/v1/health", "/nowhere"}) {
      auto r = httpRequest("GET", http->url(path), "", c.headers);
      EXPECT_EQ(r.headers["access-control-allow-origin"], c.allowOrigin) << path;
      EXPECT_EQ(r.hasHeader("access-control-allow-credentials"), c.credentials);
      if (c.credentials) {
        EXPECT_EQ(r.headers["access-control-allow-credentials"], "true");
        // The answer differs by origin, so a cache must not hand one origin's copy to another.
        EXPECT_EQ(r.headers["vary"], "Origin");
      }
      EXPECT_EQ(r.headers["cache-control"], "no-store");
      EXPECT_EQ(r.headers["access-control-allow-headers"], "Content-Type, X-QV-User-ID");
      EXPECT_EQ(r.headers["access-control-allow-methods"], "GET, POST, PATCH, DELETE, OPTIONS");
    }
  }
}

// Preflight is answered ahead of routing: even a path that would be 404 for GET gives 204 here.
TEST_F(FrameTest, PreflightOnAnyPathIs204WithoutBody) {
  for (const char* path : {"/", "/api/v1/deployments/x/stop", "/unknown//path"}) {
    auto r = httpRequest("OPTIONS", http->url(path), "", {"Origin: http://b.test"});
    EXPECT_EQ(r.status, 204) << path;
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.headers["access-control-allow-origin"], "http://b.test");
  }
}

TEST_F(FrameTest, HealthLandingAndNotFound) {
  auto v1 = httpRequest("GET", http->url("/api/v1/health"));
  auto alias = httpRequest("POST", http->url("/api/health"));
  EXPECT_EQ(v1.status, 200);
  // Compared byte for byte, so field order and the closing newline are part of the expected
  // answer. The POST on the alias must give the same bytes.
  EXPECT_EQ(v1.body,
            "{\"ok\":true,\"package\":\"com.hbxapp.vela38-27b-kestrelrun\",\"protocolVersion\":\"1."
            "1\"}\n");
  EXPECT_EQ(alias.body, v1.body);

  for (const char* method : {"GET", "POST", "DELETE"}) {
    auto page = httpRequest(method, http->url("/"));
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("<title>Vela 3.8 27B KestrelRun</title>"), std::string::npos);
  }
  for (const char* path : {"/index.html", "/api/v1/unknown", "/api/v1/descriptorx"}) {
    auto r = httpRequest("GET", http->url(path));
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "") << path;
  }
}

// The OpenAPI document as the repository holds it (docs/openapi.yaml).
std::string openAPIFile() {
  // The path is a macro set by the build. A file that cannot be opened yields an empty string, not
  // an error, so callers must check for that. Binary mode keeps the bytes comparable with the
  // served body.
  std::ifstream in(DSX_OPENAPI_DOCUMENT, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(FrameTest, ServesTheOpenAPIDocumentOnBothRoutes) {
  const std::string file = openAPIFile();
  ASSERT_FALSE(file.empty());
  for (const char* path : {"/api/v1/openapi.yaml", "/api/openapi.yaml"}) {
    auto r = httpRequest("GET", http->url(path));  // no identity
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.headers["content-type"], "application/yaml; charset=utf-8") << path;
    EXPECT_EQ(r.body, file) << path;
    YAML::Node doc = YAML::Load(r.body);
    EXPECT_TRUE(doc["openapi"].as<std::string>().starts_with("3.1.")) << path;
    // In yaml-cpp a missing key gives a node that tests false, so this fails if the document
    // leaves out its own route.
    EXPECT_TRUE(doc["paths"]["/api/v1/openapi.yaml"]["get"]) << path;
  }
}

// Every operation the document names reaches an endpoint that takes its method: the answer is
// neither the router's 404 with an empty body nor a 405. (The event stream stays open, so it is
// left to the stream's own tests.)
TEST_F(FrameTest, EveryDocumentedOperationIsRouted) {
  YAML::Node paths = YAML::Load(openAPIFile())["paths"];
  // Without a map here the loop would have no operations to check.
  ASSERT_TRUE(paths.IsMap());
  int operations = 0;
  for (const auto& entry : paths) {
    std::string path = entry.first.as<std::string>();
    if (path == "/api/v1/deployments/events") continue;
    // The placeholder becomes an ID that no deployment in the fresh data directory has. An
    // endpoint may therefore answer 404 with a body; only the empty 404 means that no route
    // matched.
    if (auto at = path.find("{id}"); at != std::string::npos) {
      path.replace(at, 4, "0123456789abcdef01234567");
    }
    for (const auto& op : entry.second) {
      std::string method = op.first.as<std::string>();
      // OpenAPI lets "parameters" stand beside the methods of a path. Any other key that is not a
      // method, such as "summary", would need skipping too, or it would be sent as a request
      // method.
      if (method == "parameters") continue;
      for (auto& c : method)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      auto r = httpRequest(method, http->url(path), "", {"X-QV-User-ID: frame-user"});
      EXPECT_FALSE(r.status == 404 && r.body.empty()) << method << " " << path;
      EXPECT_NE(r.status, 405) << method << " " << path;
      ++operations;
    }
  }
  // Keeps the test from passing when the loops found nothing to request.
  EXPECT_GT(operations, 0);
}

// A method a path does not take is 405 with an empty body and the methods it takes, before
// the identity is asked for; the paths that take any method stay so.
TEST_F(FrameTest, WrongMethodIsRefusedWithTheMethodsThePathTakes) {
  // Each pair is "METHOD path" and the exact Allow header expected, including the order of its
  // methods.
  const std::pair<const char*, const char*> refused[] = {
      {"PUT /api/v1/deployments", "GET, POST"},
      {"DELETE /api/deployments", "GET, POST"},
      {"POST /api/v1/deployments/abc", "GET, PATCH, DELETE"},
      {"PUT /api/deployments/abc", "GET, PATCH, DELETE"},
      {"GET /api/v1/deployments/abc/cancel", "POST"},
      {"GET /api/v1/deployments/abc/stop", "POST"},
      {"DELETE /api/deployments/abc/start", "POST"},
      {"POST /api/v1/deployments/abc/pi-agent-config", "GET"},
      {"POST /api/v1/deployments/events", "GET"},
      {"DELETE /api/deployments/requirements", "GET"},
      {"POST /metrics", "GET, HEAD"},
      {"PUT /api/v1/metrics", "GET, HEAD"},
  };
  for (const auto& [call, allow] : refused) {
    const std::string text = call;
    // "PUT /api/v1/deployments" has its space at 3: the first three characters are the method, the
    // rest after the space is the path.
    const size_t space = text.find(' ');
    for (bool identified : {true, false}) {
      std::vector<std::string> headers;
      if (identified) headers.push_back("X-QV-User-ID: frame-user");
      auto r = httpRequest(text.substr(0, space), http->url(text.substr(space + 1)), "", headers);
      EXPECT_EQ(r.status, 405) << call;
      EXPECT_EQ(r.headers["allow"], allow) << call;
      EXPECT_EQ(r.body, "") << call;
    }
  }
  for (const char* path : {"/api/v1/health", "/api/catalog", "/api/v1/openapi.yaml", "/"}) {
    auto r = httpRequest("PUT", http->url(path));
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_FALSE(r.hasHeader("allow")) << path;
  }
}

// A flag wins over its environment variable, which wins over the default. The port variable is
// read leniently: "  9001xyz" gives 9001, while 0, a negative number or text without leading
// digits falls back to 8080. The flag is strict, so "-port abc" is an error.
TEST(Options, CommandLineAndEnvironment) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    std::vector<std::string> args;
    Env env;
    OptionsOutcome::Kind kind;
    // The port, backend and data directory are compared for Run outcomes only; in the Bad and Help
    // rows they are fillers.
    int port;
    std::string backend;
    std::string dataDir;
  };
  const Case cases[] = {
      {{}, {}, OptionsOutcome::Run, 8080, "", ""},
      {{}, {{"VELA_DSX_PORT", "9000"}}, OptionsOutcome::Run, 9000, "", ""},
      {{}, {{"VELA_DSX_PORT", "  9001xyz"}}, OptionsOutcome::Run, 9001, "", ""},
      {{}, {{"VELA_DSX_PORT", "0"}}, OptionsOutcome::Run, 8080, "", ""},
      {{}, {{"VELA_DSX_PORT", "-5"}}, OptionsOutcome::Run, 8080, "", ""},
      {{}, {{"VELA_DSX_PORT", "abc"}}, OptionsOutcome::Run, 8080, "", ""},
      {{}, {{"VELA_DSX_PORT", ""}}, OptionsOutcome::Run, 8080, "", ""},
      {{"-port", "7000"}, {{"VELA_DSX_PORT", "9000"}}, OptionsOutcome::Run, 7000, "", ""},
      {{"-port=7001", "--data-dir", "/d"}, {}, OptionsOutcome::Run, 7001, "", "/d"},
      {{},
       {{"ATRIUM_BACKEND_URL", "http://h:1"}, {"HBX_AGENT_DATA_DIR", "/x"}},
       OptionsOutcome::Run,
       8080,
       "http://h:1",
       "/x"},
      {{"-backend-url", "http://o"},
       {{"ATRIUM_BACKEND_URL", "http://h:1"}},
       OptionsOutcome::Run,
       8080,
       "http://o",
       ""},
      {{"-port", "abc"}, {}, OptionsOutcome::Bad, 0, "", ""},
      {{"-port"}, {}, OptionsOutcome::Bad, 0, "", ""},
      {{"-nope"}, {}, OptionsOutcome::Bad, 0, "", ""},
      {{"-h"}, {}, OptionsOutcome::Help, 0, "", ""},
  };
  for (const auto& c : cases) {
    // The first element stands for the program name, as in argv, and is not parsed as an option.
    std::vector<std::string> args{"vela38-dsx"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The lookup reads the case's own map, so variables set in the real process cannot change the
    // result.
    auto out = parseOptions(args, [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    std::string label = c.args.empty() ? "(no args)" : c.args[0];
    ASSERT_EQ(out.kind, c.kind) << label;
    if (c.kind != OptionsOutcome::Run) {
      // Both a bad command line and a help request must carry the usage text; naming one flag is
      // enough to recognise it.
      EXPECT_NE(out.message.find("-backend-url"), std::string::npos) << "usage is printed";
      continue;
    }
    EXPECT_EQ(out.options.port, c.port) << label;
    EXPECT_EQ(out.options.backendURL, c.backend) << label;
    EXPECT_EQ(out.options.dataDir, c.dataDir) << label;
  }
}

// Covers three constructions: explicit values, blank values that fall back, and a directory that
// cannot be made. Trailing slashes are cut from the backend URL, and missing parent directories
// are created.
TEST(NewServer, DataDirectoryAndBackendRules) {
  TempDir tmp;
  std::string nested = tmp.path() + "/a/b/data";
  {
    ScopedEnv env("HBX_AGENT_DATA_DIR", nullptr);
    auto s = NewServer("http://bridge:40794//", nested);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ((*s)->backendURL(), "http://bridge:40794");
    EXPECT_EQ((*s)->dataPath(), nested + "/deployments.json");
    struct stat st {};
    ASSERT_EQ(::stat(nested.c_str(), &st), 0);
    // The expected mode is 0755 less the umask bits: a umask of 022 leaves 0755, one of 077 leaves
    // 0700.
    EXPECT_EQ(
        st.st_mode & 0777, 0755 & ~[] {
          // umask can be read only by setting it, so it is set to 0 and put back at once.
          mode_t m = umask(0);
          umask(m);
          return m;
        }());
  }
  {
    ScopedEnv env("HBX_AGENT_DATA_DIR", (tmp.path() + "/from-env").c_str());
    // Arguments of only spaces and tabs count as not given: the directory comes from the
    // environment and the backend from the built-in default.
    auto s = NewServer("   ", "  \t ");
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)->backendURL(), "http://host-bridge.hbxapp:40794");
    EXPECT_EQ((*s)->dataPath(), tmp.path() + "/from-env/deployments.json");
  }
  {
    // A data directory that cannot be created: a regular file stands in its way.
    std::string blocker = tmp.path() + "/file";
    // A path below a regular file cannot be created even by root, so this case does not depend on
    // the user's permissions.
    FILE* f = std::fopen(blocker.c_str(), "w");
    std::fclose(f);
    auto s = NewServer("", blocker + "/sub");
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().text().starts_with("create DSX data directory: ")) << s.error().text();
  }
}

TEST(NewServer, CloseTwiceIsFine) {
  TempDir tmp;
  auto s = NewServer("", tmp.path());
  ASSERT_TRUE(s);
  // Atomic because the task sets it from another thread. It is declared after the server and so
  // destroyed before it, which is why the task must have ended by the explicit Close.
  std::atomic<bool> cancelled{false};
  // The task blocks until its context is cancelled, so it can finish only through Close. If Close
  // returned without waiting, the flag could still be false at the check below.
  ASSERT_TRUE((*s)->tasks().start("r1", [&](const Context& ctx) {
    ctx.wait();
    cancelled = true;
  }));
  (*s)->Close();
  EXPECT_TRUE(cancelled);  // Close waited for the task
  EXPECT_FALSE((*s)->tasks().running("r1"));
  EXPECT_TRUE((*s)->stopped().done());
  (*s)->Close();
}

}  // namespace
}  // namespace dsx
