/*
 * Checks how requests are matched to handlers and how paths are cleaned. Two tests put a Router
 * behind a test server and tell from the answer which handler ran, or that none did because the
 * path was redirected. The last calls cleanPath directly, without a server.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace dsx::http {
namespace {

using dsx::testing::httpRequest;
using dsx::testing::TestServer;

// Answers with its name and the path it was given, so a test sees both which route won and that
// the path arrived unchanged.
Handler named(std::string name) {
  return [name](Request& req, Response& res) { res.body() = name + " " + req.path(); };
}

// A pattern that ends in a slash takes everything below it, the others only their exact path. So
// "/requirements/x" under deployments goes to "one", not "req", and "deploymentsX" falls through
// to "root".
TEST(Router, LongestMatchExactAndSubtree) {
  Router router;
  router.handle("/", named("root"));
  router.handle("/api/v1/deployments", named("list"));
  router.handle("/api/v1/deployments/", named("one"));
  router.handle("/api/v1/deployments/requirements", named("req"));
  // The handler refers to the router, which is declared first and so outlives the server.
  TestServer server([&](Request& q, Response& s) { router.serve(q, s); });

  struct Case {
    const char* path;
    const char* body;
  };
  const Case cases[] = {
      {"/", "root /"},
      {"/anything/else", "root /anything/else"},
      {"/api/v1/deployments", "list /api/v1/deployments"},
      {"/api/v1/deployments/", "one /api/v1/deployments/"},
      {"/api/v1/deployments/abc/stop", "one /api/v1/deployments/abc/stop"},
      {"/api/v1/deployments/requirements", "req /api/v1/deployments/requirements"},
      {"/api/v1/deployments/requirements/x", "one /api/v1/deployments/requirements/x"},
      {"/api/v1/deploymentsX", "root /api/v1/deploymentsX"},
  };
  for (const auto& c : cases) {
    auto r = httpRequest("GET", server.url(c.path));
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
}

TEST(Router, UncleanPathsRedirectBeforeAnyHandler) {
  Router router;
  bool called = false;
  // "/" matches every path, so called would turn true if a request were handled before its
  // redirect.
  router.handle("/", [&](Request&, Response&) { called = true; });
  TestServer server([&](Request& q, Response& s) { router.serve(q, s); });

  struct Case {
    const char* target;
    const char* location;
  };
  // The query is carried over to the new location. A path ending in ".." keeps a closing slash,
  // and ".." at the root stays at the root.
  const Case cases[] = {
      {"//api/v1/health", "/api/v1/health"},
      {"/api//v1/health?x=1&y=2", "/api/v1/health?x=1&y=2"},
      {"/api/./v1/health", "/api/v1/health"},
      {"/api/v1/../v1/deployments/", "/api/v1/deployments/"},
      {"/api/v1/deployments/abc/..", "/api/v1/deployments/"},
      {"/..", "/"},
  };
  for (const auto& c : cases) {
    for (const char* method : {"GET", "POST"}) {
      auto r = httpRequest(method, server.url(c.target));
      EXPECT_EQ(r.status, 301) << method << " " << c.target;
      EXPECT_EQ(r.headers["location"], c.location) << c.target;
    }
  }
  EXPECT_FALSE(called);
}

TEST(Router, CleanPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/"},         {"/a/b", "/a/b"},  {"/a/b/", "/a/b/"}, {"/a//b", "/a/b"},
      {"/a/./b", "/a/b"}, {"/a/../b", "/b"}, {"/../a", "/a"},    {"/a/b/..", "/a/"},
  };
  for (auto [in, out] : cases)
    EXPECT_EQ(cleanPath(in), out) << in;
}

}  // namespace
}  // namespace dsx::http
