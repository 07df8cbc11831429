// Cancellations racing the ends of transfers: a context ended just as a call finishes (or just
// after it aborted and freed its transfer) must never reach into a freed curl handle. Run under
// AddressSanitizer and ThreadSanitizer, this is where such a fault shows.
#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

#include "http/client.hpp"
#include "support/test_support.hpp"

namespace dsx::http {
namespace {

using namespace std::chrono_literals;

TEST(ClientCancelRace, CancellationsRacingTransferEnds) {
  testing::TestServer server([](Request& req, Response& res) {
    if (req.path() == "/slow") std::this_thread::sleep_for(2ms);
    res.body() = "ok";
  });
  Client client(10s);
  constexpr int kWorkers = 4;
  constexpr int kCallsEach = 150;
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      std::mt19937 rng(static_cast<unsigned>(w + 1));
      for (int i = 0; i < kCallsEach; ++i) {
        auto [ctx, cancel] = Context::withCancel({});
        auto delay = std::chrono::microseconds(rng() % 3000);
        std::thread canceller([delay, cancel = cancel] {
          std::this_thread::sleep_for(delay);
          cancel();
        });
        auto got = client.send(ctx, {.url = server.url(i % 2 ? "/slow" : "/fast")});
        if (got) {
          EXPECT_EQ(got->body, "ok");
        } else {
          EXPECT_TRUE(got.error().isCanceled()) << got.error().text();
        }
        canceller.join();
      }
    });
  }
  for (auto& t : workers)
    t.join();
  // The client still works after all of that.
  auto last = client.send({}, {.url = server.url("/fast")});
  ASSERT_TRUE(last) << last.error().text();
  EXPECT_EQ(last->body, "ok");
}

}  // namespace
}  // namespace dsx::http
