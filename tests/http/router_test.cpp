/*
 * Drives the router through a live test server and checks which handler answers each path, and
 * with what status and headers. Handlers put their own name into the body, so a wrong match shows
 * as a wrong name. The tests go from plain path patterns to patterns with methods and parameters,
 * then to the redirect that unclean paths get, and last to cleanPath called directly. In each
 * server test the router is declared before the server that refers to it, so it is destroyed after
 * it.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "support/test_support.hpp"

namespace dsx::http {
namespace {

using dsx::testing::httpRequest;
using dsx::testing::TestServer;

// The name is captured by value because the returned handler outlives this call.
Handler named(std::string name) {
  return [name](Request& req, Response& res) { res.body() = name + " " + req.path(); };
}

TEST(Router, LongestMatchExactAndSubtree) {
  Router router;
  router.handle("/", named("root"));
  router.handle("/api/v1/deployments", named("list"));
  router.handle("/api/v1/deployments/", named("one"));
  router.handle("/api/v1/deployments/requirements", named("req"));
  TestServer server([&](Request& q, Response& s) { router.serve(q, s); });

  struct Case {
    const char* path;
    const char* body;
  };
  // A pattern ending in a slash covers everything below it, one without matches only itself. So
  // "/requirements/x" falls back to "one", and "/deploymentsX" goes to the root because it lacks
  // the slash that the subtree needs.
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

// Routes by method and pattern: a parameter takes one non-empty segment, a literal beats a
// parameter, a wrong method is 405 with the pattern's methods, and the wrap sees every answer.
TEST(Router, MethodsParametersAndAllow) {
  std::vector<std::string> answered;  // the pattern of every answer, as the wrap saw it
  std::mutex mu;
  // The wrap gets a pattern and its handler and returns the handler to run instead. Both are
  // copied since they are parameters that end with this call, while the list and the mutex are
  // locals of the test, held by reference.
  Router router([&](const std::string& pattern, Handler h) -> Handler {
    return [&, pattern, h](Request& req, Response& res) {
      h(req, res);
      // Taken only after the handler has run, so the lock guards the list and not the handler's
      // work.
      std::lock_guard lock(mu);
      answered.push_back(pattern);
    };
  });
  auto with = [](std::string name) -> Handler {
    return [name](Request& req, Response& res) {
      // No pattern here has a parameter "x", so it adds nothing; a route without "{id}" answers
      // its name and one space.
      res.body() = name + " " + std::string(req.pathValue("id")) + std::string(req.pathValue("x"));
    };
  };
  router.handle("GET", "/d", with("list"));
  router.handle("POST", "/d", with("create"));
  router.handle("GET", "/d/{id}", with("read"));
  router.handle("PATCH", "/d/{id}", with("rename"));
  router.handle("POST", "/d/{id}/stop", with("stop"));
  router.handle("GET", "/d/events", with("events"));
  // Without a method this pattern takes them all, but only for paths no closer pattern matches.
  router.handle("/d/", with("below"));
  TestServer server([&](Request& q, Response& s) { router.serve(q, s); });

  struct Case {
    const char* method;
    const char* path;
    long status;
    const char* body;  // the answer's, or the Allow header's of a 405
  };
  // The pattern is chosen by path before the method is looked at: DELETE "/d/abc" is a 405 from
  // "/d/{id}" and does not fall through to "/d/", and POST "/d/events" allows only GET, without
  // the PATCH of "/d/{id}". "/d/abc/" goes to "below" because a parameter takes no empty segment.
  // The value of "{id}" arrives decoded, "a%20b" as "a b".
  const Case cases[] = {
      {"GET", "/d", 200, "list "},
      {"POST", "/d", 200, "create "},
      {"PUT", "/d", 405, "GET, POST"},
      {"GET", "/d/abc", 200, "read abc"},
      {"PATCH", "/d/a%20b", 200, "rename a b"},
      {"DELETE", "/d/abc", 405, "GET, PATCH"},
      {"GET", "/d/events", 200, "events "},
      {"POST", "/d/events", 405, "GET"},
      {"POST", "/d/abc/stop", 200, "stop abc"},
      {"GET", "/d/abc/stop", 405, "POST"},
      {"GET", "/d/abc/stop/now", 200, "below "},
      {"DELETE", "/d/", 200, "below "},
      {"GET", "/d/abc/", 200, "below "},
      {"GET", "/e", 404, ""},
  };
  for (const auto& c : cases) {
    auto r = httpRequest(c.method, server.url(c.path));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    if (c.status == 405) {
      EXPECT_EQ(r.headers["allow"], c.body) << c.method << " " << c.path;
      EXPECT_EQ(r.body, "") << c.method << " " << c.path;
    } else {
      EXPECT_EQ(r.body, c.body) << c.method << " " << c.path;
      EXPECT_FALSE(r.hasHeader("allow")) << c.method << " " << c.path;
    }
  }
  std::lock_guard lock(mu);
  // Requests go out one at a time, so the order is that of the cases. The 405 answers are recorded
  // under the pattern that matched, which gives "/d" three entries for GET, POST and PUT; the 404
  // for "/e" matched no pattern and leaves none, so 14 cases make 13 entries.
  EXPECT_EQ(answered, (std::vector<std::string>{"/d", "/d", "/d", "/d/{id}", "/d/{id}", "/d/{id}",
                                                "/d/events", "/d/events", "/d/{id}/stop",
                                                "/d/{id}/stop", "/d/", "/d/", "/d/"}));
}

TEST(Router, UncleanPathsRedirectBeforeAnyHandler) {
  Router router;
  bool called = false;
  // This pattern matches every path, so the flag staying false shows that the redirect came first.
  router.handle("/", [&](Request&, Response&) { called = true; });
  TestServer server([&](Request& q, Response& s) { router.serve(q, s); });

  struct Case {
    const char* target;
    const char* location;
  };
  // The query is carried over unchanged. A final ".." leaves the parent with its trailing slash,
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
      // The test depends on httpRequest sending the target as written and not following the
      // redirect; otherwise the 301 would not be seen here.
      auto r = httpRequest(method, server.url(c.target));
      EXPECT_EQ(r.status, 301) << method << " " << c.target;
      EXPECT_EQ(r.headers["location"], c.location) << c.target;
    }
  }
  EXPECT_FALSE(called);
}

TEST(Router, CleanPath) {
  // The same rules without a server: "/a/b/.." drops "b" and keeps the slash, giving "/a/", while
  // a path that is already clean comes back unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/"},         {"/a/b", "/a/b"},  {"/a/b/", "/a/b/"}, {"/a//b", "/a/b"},
      {"/a/./b", "/a/b"}, {"/a/../b", "/b"}, {"/../a", "/a"},    {"/a/b/..", "/a/"},
  };
  for (auto [in, out] : cases)
    EXPECT_EQ(cleanPath(in), out) << in;
}

}  // namespace
}  // namespace dsx::http
