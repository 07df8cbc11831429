// The record event stream over real HTTP against the host-bridge simulator: a whole deployment
// in order, a client that comes back with its last id against one that stayed, the positions a
// client may name, other users, and hundreds of open streams beside the ordinary endpoints.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "e2e/event_stream_client.hpp"
#include "e2e/management_fixture.hpp"

namespace dsx {
namespace {

using namespace std::chrono_literals;
using testing::EventStreamClient;
using Events = EventStreamClient::Events;

// The record of an event.
json::Value recordOf(const http::ServerEvent& e) {
  return json::parse(e.data).value_or(json::Value());
}

// Whether the events hold the record reaching status.
bool reached(const Events& events, const std::string& id, std::string_view status) {
  for (const auto& e : events) {
    auto r = recordOf(e);
    if (r.value("id", "") == id && r.value("status", "") == status) return true;
  }
  return false;
}

// (status, stage) as they change, consecutive repeats dropped.
using Steps = std::vector<std::pair<std::string, std::string>>;
void addStep(Steps& steps, const json::Value& r) {
  std::pair<std::string, std::string> step{r.value("status", ""), r.value("stage", "")};
  if (steps.empty() || steps.back() != step) steps.push_back(step);
}

bool isSubsequence(const Steps& part, const Steps& whole) {
  size_t i = 0;
  for (const auto& s : whole)
    if (i < part.size() && part[i] == s) ++i;
  return i == part.size();
}

struct EventStreamTest : testing::DeploymentManagementTest {
  std::string eventsURL(const std::string& query = "") {
    return http->url("/api/v1/deployments/events" + query);
  }
  std::string create(const std::string& serial, const std::string& user = "alice") {
    auto created =
        call("POST", "/api/v1/deployments", R"({"serialNumber":")" + serial + "\"}", user);
    EXPECT_EQ(created.status, 202) << created.body;
    return testing::parsed(created).value("id", "");
  }
};

TEST_F(EventStreamTest, FollowsAWholeDeploymentInOrderAndShowsNothingToOthers) {
  begin(world(), 200);
  EventStreamClient alice(eventsURL(), "alice");
  EventStreamClient bob(eventsURL(), "bob");
  ASSERT_TRUE(alice.waitOpen());
  ASSERT_TRUE(bob.waitOpen());

  const std::string id = create("P1");
  // What a screen polling the list sees meanwhile.
  Steps listed;
  for (auto until = SteadyClock::now() + 60s; SteadyClock::now() < until;) {
    auto list = testing::parsed(call("GET", "/api/v1/deployments"));
    for (const auto& r : list)
      if (r.value("id", "") == id) addStep(listed, r);
    if (!listed.empty() && listed.back().first == kStatusSucceeded) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(alice.waitFor([&](const Events& ev) { return reached(ev, id, "succeeded"); }));

  Steps streamed;
  uint64_t lastSeq = 0;
  for (const auto& e : alice.events()) {
    EXPECT_EQ(e.type, "record");
    ASSERT_TRUE(e.hasID) << e.data;
    const uint64_t seq = std::stoull(e.lastID);
    EXPECT_GT(seq, lastSeq);
    lastSeq = seq;
    auto r = recordOf(e);
    EXPECT_EQ(r.value("id", ""), id);
    addStep(streamed, r);
  }
  ASSERT_FALSE(streamed.empty());
  EXPECT_EQ(streamed.front(),
            std::make_pair(std::string(kStatusQueued), std::string(kStageQueued)));
  EXPECT_EQ(streamed.back().first, kStatusSucceeded);
  EXPECT_TRUE(isSubsequence(listed, streamed));
  // Events carry the record as its own GET answers it.
  const json::Value got = testing::parsed(call("GET", "/api/v1/deployments/" + id));
  EXPECT_TRUE(alice.waitFor([&](const Events& ev) { return recordOf(ev.back()) == got; }, 10s));

  EXPECT_TRUE(bob.events().empty());
  EXPECT_FALSE(bob.ended());
}

TEST_F(EventStreamTest, AClientThatComesBackContinuesExactlyWhereItLeft) {
  begin(world(), 50);
  EventStreamClient stayed(eventsURL(), "alice");
  auto left = std::make_unique<EventStreamClient>(eventsURL(), "alice");
  ASSERT_TRUE(stayed.waitOpen());
  ASSERT_TRUE(left->waitOpen());

  const std::string id = create("P1");
  ASSERT_TRUE(left->waitFor([](const Events& ev) { return ev.size() >= 3; }));
  left->stop();
  const std::string lastID = left->lastID();
  const size_t before = left->events().size();
  // Changes go on while it is away.
  ASSERT_TRUE(stayed.waitFor([&](const Events& ev) { return ev.size() >= before + 3; }));

  EventStreamClient back(eventsURL(), "alice", lastID);
  ASSERT_TRUE(back.waitFor([&](const Events& ev) { return reached(ev, id, "succeeded"); }));
  ASSERT_TRUE(stayed.waitFor([&](const Events& ev) { return reached(ev, id, "succeeded"); }));

  Events expected;
  for (const auto& e : stayed.events())
    if (std::stoull(e.lastID) > std::stoull(lastID)) expected.push_back(e);
  const Events got = back.events();
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].lastID, expected[i].lastID);
    EXPECT_EQ(got[i].type, expected[i].type);
    EXPECT_EQ(got[i].data, expected[i].data);
  }
}

TEST_F(EventStreamTest, PositionsAndIdentity) {
  begin(world(), 1000);
  addRecord("dep-old", "P1", kStatusSucceeded);
  const std::string head = std::to_string(service->records().journal().head());
  struct Case {
    std::string name, user, query, lastID;
    int status;     // when the answer is a refusal; 200 for a stream
    bool snapshot;  // a stream that starts with alice's record
  };
  const std::vector<Case> cases = {
      {"no identity", "", "", "", 401, false},
      {"not a number", "alice", "", "12x", 400, false},
      {"no position", "alice", "", "", 200, true},
      {"a number of an earlier run", "alice", "?since=7", "", 200, true},
      {"beyond the newest", "alice", "", std::to_string(std::stoull(head) + 5), 200, true},
      {"the newest, as a query", "alice", "?since=" + head, "", 200, false},
      {"the newest, as the header", "alice", "?since=1", head, 200, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventStreamClient client(eventsURL(c.query), c.user, c.lastID);
    if (c.status != 200) {
      ASSERT_TRUE(client.waitFor([](const Events&) { return false; }, 10s) || client.ended());
      EXPECT_EQ(client.status(), c.status);
      EXPECT_NE(client.body().find("error"), std::string::npos) << client.body();
      continue;
    }
    ASSERT_TRUE(client.waitOpen());
    if (c.snapshot) {
      ASSERT_TRUE(client.waitFor([](const Events& ev) { return !ev.empty(); }));
      EXPECT_EQ(recordOf(client.events().front()).value("id", ""), "dep-old");
      // Marked by events a client sees; the end carries the position.
      const Events marks = client.snapshots();
      ASSERT_EQ(marks.size(), 2u);
      EXPECT_EQ(marks[0].data, R"({"phase":"begin"})");
      EXPECT_FALSE(marks[0].hasID);
      EXPECT_EQ(marks[1].data, R"({"phase":"end"})");
      EXPECT_EQ(marks[1].lastID, head);
    } else {
      std::this_thread::sleep_for(200ms);
      EXPECT_TRUE(client.events().empty());
      EXPECT_TRUE(client.snapshots().empty());
    }
  }
}

// A stream opened by hand: its socket, the request sent.
int openStream(uint16_t port, const std::string& user) {
  const std::string request =
      "GET /api/v1/deployments/events HTTP/1.1\r\nHost: x\r\nX-QV-User-ID: " + user + "\r\n\r\n";
  int fd = testing::connectLoopback(port);
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
  return fd;
}

TEST_F(EventStreamTest, HundredsOfOpenStreamsLeaveTheOtherEndpointsAnswering) {
  begin(world(), 1000);
  constexpr int kStreams = 300;
  std::vector<int> sockets;
  for (int i = 0; i < kStreams; ++i) {  // as many users as the limit per user asks, alice last
    sockets.push_back(
        openStream(http->port(), i == kStreams - 1 ? "alice" : "viewer-" + std::to_string(i / 8)));
  }
  // Every stream is open: its header has come.
  for (int fd : sockets) {
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      ASSERT_GT(n, 0);
      got.append(buf, size_t(n));
    }
    ASSERT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
    ASSERT_NE(got.find("text/event-stream"), std::string::npos) << got;
  }

  // No handler thread is held by them: health and the list still answer (within a bound far
  // beyond their usual latency, which the benchmark measures).
  http::Client client(10s);
  for (int i = 0; i < 20; ++i) {
    auto health = client.send(Context(), {.url = http->url("/api/v1/health")});
    ASSERT_TRUE(health && health->status == 200);
    auto list = client.send(Context(), {.url = http->url("/api/v1/deployments"),
                                        .headers = {{"X-QV-User-ID", "alice"}}});
    ASSERT_TRUE(list && list->status == 200);
  }
  // And a change still reaches them.
  const std::string id = create("P1");
  std::string got;
  char buf[4096];
  while (got.find(id) == std::string::npos) {
    ssize_t n = ::recv(sockets.back(), buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, size_t(n));
  }
  for (int fd : sockets)
    ::close(fd);
  waitForStatus(id, kStatusSucceeded);
}

// One user's streams are limited, and a refused stream says so and when to come back; the others
// are not affected, and a stream closed gives its place back.
TEST_F(EventStreamTest, OneUserCannotOpenStreamsWithoutLimit) {
  begin(world(), 1000);
  // Whether a stream of user opens: a refusal has no snapshot.
  auto opens = [&](const std::string& user) {
    EventStreamClient c(eventsURL(), user);
    return c.waitOpen() && !c.snapshots().empty();
  };
  std::vector<std::unique_ptr<EventStreamClient>> mine;
  for (int i = 0; i < 8; ++i) {
    mine.push_back(std::make_unique<EventStreamClient>(eventsURL(), "alice"));
    ASSERT_TRUE(mine.back()->waitOpen());
  }
  auto refused = testing::httpRequest("GET", eventsURL(), "", {"X-QV-User-ID: alice"});
  EXPECT_EQ(refused.status, 429) << refused.body;
  EXPECT_NE(refused.body.find("too many event streams"), std::string::npos) << refused.body;
  EXPECT_EQ(refused.headers["retry-after"], "5");
  EXPECT_TRUE(opens("bob"));

  mine.front().reset();  // disconnects
  bool reopened = false;
  for (auto until = SteadyClock::now() + 10s; !reopened && SteadyClock::now() < until;
       std::this_thread::sleep_for(50ms))
    reopened = opens("alice");
  EXPECT_TRUE(reopened) << "a closed stream's place is given back";
}

}  // namespace
}  // namespace dsx
