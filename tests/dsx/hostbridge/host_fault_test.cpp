// How failed host calls stand, and how a step waits them out: the classification table, the
// plain words a user reads, and the growing, bounded, cancellable waits.
#include "dsx/hostbridge/host_fault.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "dsx/hostbridge/host_weather.hpp"

namespace dsx {
namespace {

using namespace std::chrono_literals;

TEST(HostFault, AnswersByStatusAndWhatTheUserReads) {
  struct Case {
    int status;
    std::string body;
    HostFault fault;
    std::string shown;
  };
  const Case cases[] = {
      {502, R"({"detail":"bad gateway"})", HostFault::Transient, "主程序暂时不可用"},
      {503, R"({"detail":"device THOR-1 is offline"})", HostFault::Transient, "算力舱暂时离线"},
      {504, "", HostFault::Transient, "主程序响应超时"},
      {408, "", HostFault::Transient, "主程序响应超时"},
      {429, "slow down", HostFault::Transient, "主程序繁忙"},
      {404, R"({"detail":"no such job"})", HostFault::Unknown, "主程序找不到所请求的内容"},
      {400, R"({"detail":"bad request"})", HostFault::Permanent, "主程序拒绝了请求"},
      {401, "", HostFault::Permanent, "主程序拒绝了访问"},
      {403, "", HostFault::Permanent, "主程序拒绝了访问"},
      {409, "busy", HostFault::Permanent, "主程序拒绝了请求：与算力舱当前的状态冲突"},
      {422, "", HostFault::Permanent, "主程序拒绝了请求"},
      {500, R"({"detail":"disk full"})", HostFault::Permanent, "主程序处理请求时出错"},
      // Words the host wrote for people are shown as they are; an address never is.
      {500, R"({"detail":"网盘空间不足"})", HostFault::Permanent, "网盘空间不足"},
      {500, R"({"detail":"请检查 http://10.0.0.1/x"})", HostFault::Permanent,
       "主程序处理请求时出错"},
  };
  for (const auto& c : cases) {
    Error e = hostRefused(c.status, std::to_string(c.status) + " X", c.body, "job status host");
    EXPECT_EQ(hostFaultOf(e), c.fault) << c.status << " " << c.body;
    EXPECT_EQ(e.text(), c.shown) << c.status << " " << c.body;
    // What the host said stays for the log.
    EXPECT_NE(e.detail().find("job status host returned " + std::to_string(c.status)),
              std::string::npos)
        << e.detail();
  }
}

TEST(HostFault, NoAnswerAndUnreadableAnswersAreWeatherUnlessTheCallerGaveUp) {
  Error reset("POST http://127.0.0.1:1/x: Send failure: Connection reset by peer");
  EXPECT_TRUE(isTransient(hostUnreachable(reset)));
  EXPECT_EQ(hostUnreachable(reset).text(), "与主程序的连接中断");
  EXPECT_EQ(hostUnreachable(Error("t", ErrorKind::DeadlineExceeded)).text(),
            "主程序长时间没有响应");
  EXPECT_TRUE(isTransient(hostAnswerUnreadable(Error("unexpected end of input"))));

  EXPECT_FALSE(isTransient(Error::canceled()));
  EXPECT_FALSE(isTransient(Error("our own validation")));
  // The nearest classified error decides: giving up after an outage is final, and wrapping a
  // transient failure with a step's prefix keeps it transient.
  Error gaveUp = Error::withCause("gave up", ErrorKind::Permanent, hostUnreachable(reset));
  EXPECT_EQ(hostFaultOf(gaveUp), HostFault::Permanent);
  EXPECT_TRUE(isTransient(Error::wrap("准备模型失败: ", hostUnreachable(reset))));
}

// A listener that keeps what it heard.
struct Heard final : WeatherListener {
  std::vector<SteadyClock::duration> waits;
  std::vector<int> attempts;
  int clearedCount = 0;
  void waiting(const WeatherWait& w) override {
    waits.push_back(w.wait);
    attempts.push_back(w.attempt);
  }
  void cleared(std::string_view, SteadyClock::duration) override { ++clearedCount; }
};

Timings weatherTimings() {
  Timings t;
  t.retryFirst = 10ms;
  t.retryMost = 40ms;
  t.hostOutage = 300ms;
  return t;
}

TEST(Outage, WaitsGrowToTheirMostAndEndPastTheBound) {
  const Timings t = weatherTimings();
  Heard heard;
  Outage outage(t, &heard, "下载模型文件到网盘");
  const Error blip = hostRefused(503, "503 Service Unavailable", "", "x");
  int calls = 0;
  Status result = rideOut(Context(), outage, [&]() -> Status {
    ++calls;
    return fail(blip);
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(hostFaultOf(result.error()), HostFault::Permanent) << "no one tries it again";
  EXPECT_EQ(result.error().text(), "主程序暂时不可用，已等待 1 秒仍未恢复");
  ASSERT_GE(heard.waits.size(), 4u);
  // About 10, 20, 40 ms, then never more than the most (a fifth of jitter either way).
  EXPECT_LE(heard.waits[0], 12ms);
  EXPECT_GE(heard.waits[1], 16ms);
  for (auto w : heard.waits)
    EXPECT_LE(w, 48ms);
  EXPECT_EQ(heard.attempts.front(), 2);
  EXPECT_EQ(calls, static_cast<int>(heard.waits.size()) + 1);
  EXPECT_EQ(heard.clearedCount, 0);
}

TEST(Outage, ASuccessEndsTheOutageAndARefusalIsNotTriedAgain) {
  const Timings t = weatherTimings();
  Heard heard;
  Outage outage(t, &heard, "a");
  int calls = 0;
  auto twoBlipsThenOK = rideOut(Context(), outage, [&]() -> Result<int> {
    if (++calls <= 2) return fail(hostUnreachable(Error("reset")));
    return 7;
  });
  ASSERT_TRUE(twoBlipsThenOK);
  EXPECT_EQ(*twoBlipsThenOK, 7);
  EXPECT_EQ(heard.attempts, (std::vector<int>{2, 3}));
  EXPECT_EQ(heard.clearedCount, 1);

  calls = 0;
  auto refused = rideOut(Context(), outage, [&]() -> Status {
    ++calls;
    return fail(hostRefused(409, "409 Conflict", "", "x"));
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(hostFaultOf(refused.error()), HostFault::Permanent);

  // A 404 is weather only where the step says so.
  const Error forgotten = hostRefused(404, "404 Not Found", "", "x");
  EXPECT_FALSE(outage.retry(Context(), forgotten));
  EXPECT_TRUE(outage.retry(Context(), forgotten, /*unknownIsWeather=*/true));
}

// The listener always hears the end of an outage whose step moved on, and never of one whose
// step was cancelled in it: a run's held time left is never left held.
TEST(Outage, AStepThatMovesOnEndsItsOutage) {
  const Timings t = weatherTimings();
  Heard heard;
  {
    Outage outage(t, &heard, "a");
    ASSERT_TRUE(outage.retry(Context(), hostUnreachable(Error("reset"))));
  }
  EXPECT_EQ(heard.clearedCount, 1);
  {
    Outage outage(t, &heard, "a");
    ASSERT_TRUE(outage.retry(Context(), hostUnreachable(Error("reset"))));
    auto [ctx, cancel] = Context::withCancel({});
    cancel();
    EXPECT_FALSE(outage.retry(ctx, hostUnreachable(Error("reset"))));
  }
  EXPECT_EQ(heard.clearedCount, 1);
}

TEST(Outage, ACancelEndsTheWaitAtOnce) {
  Timings t;
  t.retryFirst = 30s;  // a wait nobody sits out
  Outage outage(t, nullptr, "a");
  auto [ctx, cancel] = Context::withCancel({});
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  const auto began = SteadyClock::now();
  auto st = outage.retry(ctx, hostUnreachable(Error("refused")));
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().isCanceled());
  EXPECT_LT(SteadyClock::now() - began, 10s);
}

}  // namespace
}  // namespace dsx
