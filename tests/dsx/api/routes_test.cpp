// The handler boundary: a handler that throws is answered 500 with the error body, and the
// service goes on answering.
#include "dsx/api/routes.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/test_support.hpp"

namespace dsx {
namespace {

TEST(ErrorBoundary, AHandlerThatThrowsAnswers500AndTheServiceGoesOn) {
  int calls = 0;
  testing::TestServer server(api::withErrorBoundary([&](http::Request&, http::Response& res) {
    if (++calls == 1) {
      res.body() = "half an answer";
      throw std::runtime_error("thread start failed");
    }
    res.body() = "fine";
  }));
  auto failed = testing::httpRequest("GET", server.url("/x"), "", {});
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "{\"error\":\"internal error: thread start failed\"}\n");
  auto next = testing::httpRequest("GET", server.url("/x"), "", {});
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.body, "fine");
}

}  // namespace
}  // namespace dsx
