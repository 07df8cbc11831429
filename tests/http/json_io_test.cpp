/*
 * Checks the JSON helpers over real HTTP: a test server runs small handlers, and the tests compare
 * the status and the exact bytes that come back. Request bodies go through decodeJSON into Target
 * and return through writeJSON or writeError, so the decoder's texts are seen as a client sees
 * them, escaped inside an error object. The user id test also changes the environment of the
 * process its server runs in.
 */
#include "http/json_io.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace dsx::http {
namespace {

using dsx::testing::httpRequest;
using dsx::testing::ScopedEnv;
using dsx::testing::TestServer;

struct Target {
  std::string serialNumber;
  int concurrency = 0;
  // The decoder takes the keys listed here: "foo" is refused as unknown, while a body without
  // concurrency passes.
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("serialNumber", &Target::serialNumber),
                           json::field("concurrency", &Target::concurrency));
  }
};

// Decodes the request into Target and answers 200 with it, or 400 with the decoder's text.
void echo(Request& req, Response& res) {
  Target t;
  if (auto st = decodeJSON(req, t); !st) {
    writeError(res, Status::bad_request, st.error());
    return;
  }
  writeJSON(res, Status::ok, t);
}

TEST(DecodeJSON, RequestBodies) {
  TestServer server(echo);
  // The 17 characters before the value and the 2 after it put this body 19 bytes over
  // kMaxJSONBody.
  std::string big = R"({"serialNumber":")" + std::string(kMaxJSONBody, 'a') + R"("})";
  std::string exactlyAtLimit = R"({"serialNumber":"x"})";
  // Padding counts toward the limit: 20 characters of JSON plus the spaces make exactly
  // kMaxJSONBody bytes, which is still accepted.
  exactlyAtLimit += std::string(kMaxJSONBody - exactlyAtLimit.size(), ' ');
  struct Case {
    std::string body;
    long status;
    // Written as it stands inside the JSON answer, so its quotes are already escaped.
    std::string error;  // the whole error text, where the case names one
  };
  // Text after the first complete value is ignored, even another object. The cut-off body has 19
  // characters, so its error points at column 20, one past the end.
  const Case cases[] = {
      {R"({"serialNumber":"A","concurrency":2})", 200},
      {R"({"serialNumber":"A"} {"more":"ignored"})", 200},
      {exactlyAtLimit, 200},
      {R"({"serialNumber":"A","foo":1})", 400, R"(json: unknown field \"foo\")"},
      {R"({"serialNumber":1})", 400,
       R"(json: field \"serialNumber\": cannot use number as string)"},
      {R"({"serialNumber":"A")", 400,
       "json: parse error at line 1, column 20: the text ends too soon"},
      {"not json", 400, "json: parse error at line 1, column 2: unexpected text near 'no'"},
      {"", 400, "json: parse error at line 1, column 1: no JSON value, the text is empty"},
      {big, 400, "request body too large: more than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    auto r = httpRequest("POST", server.url("/"), c.body, {"Content-Type: application/json"});
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 60) << " -> " << r.body;
    if (c.status == 400) {
      EXPECT_TRUE(r.body.starts_with(R"({"error":")")) << r.body;
    }
    if (!c.error.empty()) {
      EXPECT_EQ(r.body, R"({"error":")" + c.error + "\"}\n") << c.body.substr(0, 60);
    }
  }
}

TEST(WriteJSON, EscapingKeyOrderAndNewline) {
  TestServer server([](Request&, Response& res) {
    json::Value v = json::Value::object();
    // A std::map iterates in key order, so "a" is written first although "b" is listed first.
    std::map<std::string, std::string> m{{"b", "<tag> & co"}, {"a", "x"}};
    writeJSON(res, Status::created, m);
  });
  auto r = httpRequest("GET", server.url("/"));
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.headers["content-type"], "application/json; charset=utf-8");
  EXPECT_EQ(r.body, "{\"a\":\"x\",\"b\":\"\\u003ctag\\u003e \\u0026 co\"}\n");
}

TEST(RequestUserID, HeaderThenEnvironment) {
  // The brackets make blanks left around the id visible.
  TestServer server(
      [](Request& req, Response& res) { res.body() = "[" + requestUserID(req) + "]"; });
  {
    // This scope ends before the variable is set again below, so the two ScopedEnv objects never
    // overlap.
    ScopedEnv env("BRAMBLE_USER_ID", "  demo \t");
    EXPECT_EQ(httpRequest("GET", server.url("/")).body, "[demo]");
    EXPECT_EQ(httpRequest("GET", server.url("/"), "", {"X-QV-User-ID:  alice "}).body, "[alice]");
    EXPECT_EQ(httpRequest("GET", server.url("/"), "", {"X-QV-User-ID:   "}).body, "[demo]");
  }
  ScopedEnv unset("BRAMBLE_USER_ID", nullptr);
  EXPECT_EQ(httpRequest("GET", server.url("/")).body, "[]");
}

}  // namespace
}  // namespace dsx::http
