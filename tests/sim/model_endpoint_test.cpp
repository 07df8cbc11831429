// The simulated model endpoint as OpenAI clients use it: the usage chunk of a streamed chat and
// the record of every request that reached it.
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/strings.hpp"
#include "sim/model_endpoint.hpp"
#include "sim/openai.hpp"
#include "support/test_support.hpp"

namespace dsx::sim {
namespace {

// Runs a ModelEndpoints instance on a loopback address and talks to it over real HTTP. The fixture
// builds a new instance for each test, so the request record starts empty. chat() posts a body
// with a fixed bearer key, and events() turns a streamed reply into its JSON chunks. One test
// checks where usage appears in the stream; the other sends good and bad requests and then
// compares the whole record.
const std::string kIP = testing::processLoopback(97);

class ModelEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    endpoints.sync({kIP});
    // A fatal failure in SetUp keeps the test body from running, so no test goes on against an
    // address that failed to open.
    ASSERT_TRUE(endpoints.errors().empty());
  }
  testing::HttpResult chat(const std::string& body) {
    return testing::httpRequest("POST", std::string("http://") + kIP + ":8005/v1/chat/completions",
                                body,
                                {"Content-Type: application/json", "Authorization: Bearer k-1"});
  }
  // The JSON events of a server-sent stream, [DONE] left out; fails on anything after it.
  static std::vector<json::Value> events(const std::string& body) {
    std::vector<json::Value> out;
    bool done = false;
    for (const auto& line : split(body, '\n')) {
      // Blank lines separate the events of a server-sent stream and carry no data.
      if (line.empty()) continue;
      // Checked before the [DONE] test below, so a second [DONE] fails as well.
      EXPECT_FALSE(done) << "event after [DONE]: " << line;
      EXPECT_TRUE(line.starts_with("data: ")) << line;
      // The end marker is not JSON and has to be caught before the parse.
      if (line == "data: [DONE]") {
        done = true;
        continue;
      }
      // 6 is the length of "data: ".
      auto v = json::parse(line.substr(6));
      EXPECT_TRUE(v) << line;
      if (v) out.push_back(*v);
    }
    // A stream cut off before its end marker fails here even if each chunk parsed.
    EXPECT_TRUE(done);
    return out;
  }
  ModelEndpoints endpoints;
};

TEST_F(ModelEndpointTest, StreamedChatEndsWithUsageOnlyWhenAskedFor) {
  const std::string messages = R"("messages":[{"role":"user","content":"hi"}])";
  struct Case {
    // Pasted in after the messages array, so a non-empty value brings its own leading comma and ""
    // still leaves valid JSON.
    std::string options;
    bool usage;
  };
  for (const auto& c : std::vector<Case>{{R"(,"stream_options":{"include_usage":true})", true},
                                         {R"(,"stream_options":{"include_usage":false})", false},
                                         {"", false}}) {
    SCOPED_TRACE(c.options);
    auto res =
        chat(R"({"model":"vela-3.8-27b-uncensored","stream":true,)" + messages + c.options + "}");
    ASSERT_EQ(res.status, 200) << res.body;
    auto ev = events(res.body);
    // Also guards back() and the ev.size() - 2 index below.
    ASSERT_GE(ev.size(), 3u);
    std::string text;
    for (const auto& e : ev) {
      EXPECT_EQ(e["object"], "chat.completion.chunk");
      // The usage chunk has an empty choices array, so [0] must not be touched there; a delta
      // without content adds nothing.
      if (!e["choices"].empty()) text += e["choices"][0]["delta"].value("content", "");
    }
    EXPECT_EQ(text, kSimulatedReply);
    const auto& last = ev.back();
    if (!c.usage) {
      // Without the option the key must be absent from every chunk, not merely null.
      for (const auto& e : ev)
        EXPECT_FALSE(e.contains("usage")) << e.dump();
      EXPECT_EQ(last["choices"][0]["finish_reason"], "stop");
      continue;
    }
    EXPECT_TRUE(last["choices"].empty());
    EXPECT_GT(last["usage"]["prompt_tokens"].get<int64_t>(), 0);
    EXPECT_GT(last["usage"]["completion_tokens"].get<int64_t>(), 0);
    EXPECT_EQ(last["usage"]["total_tokens"], last["usage"]["prompt_tokens"].get<int64_t>() +
                                                 last["usage"]["completion_tokens"].get<int64_t>());
    // The finish reason comes one chunk before the usage chunk, which is last.
    EXPECT_EQ(ev[ev.size() - 2]["choices"][0]["finish_reason"], "stop");
  }
}

TEST_F(ModelEndpointTest, RecordsEveryRequestWithItsKeyAndChatFields) {
  ASSERT_EQ(chat(R"({"model":"vela-3.8-27b-uncensored","stream":true,"max_tokens":512,)"
                 R"("reasoning_effort":"low","messages":[{"role":"user","content":"hi"}]})")
                .status,
            200);
  // A refused request is recorded too, with the model it asked for.
  ASSERT_EQ(chat(R"({"model":"other","messages":[{"role":"user","content":"hi"}]})").status, 404);
  // With no readable body the record has a null stream, whereas the valid body above that leaves
  // stream out is recorded as false.
  EXPECT_EQ(chat("not json").status, 400);
  EXPECT_EQ(testing::httpRequest("GET", std::string("http://") + kIP + ":8005/v1/models").status,
            200);

  auto log = json::toJSON(endpoints.requests());
  const std::string ep = kIP + ":8005";
  auto want = json::parse(R"([
    {"endpoint":")" + ep + R"(","method":"POST","path":"/v1/chat/completions",
     "authorization":"Bearer k-1","model":"vela-3.8-27b-uncensored","max_tokens":512,
     "stream":true,"reasoning_effort":"low"},
    {"endpoint":")" + ep + R"(","method":"POST","path":"/v1/chat/completions",
     "authorization":"Bearer k-1","model":"other","max_tokens":null,"stream":false,
     "reasoning_effort":""},
    {"endpoint":")" + ep + R"(","method":"POST","path":"/v1/chat/completions",
     "authorization":"Bearer k-1","model":"","max_tokens":null,"stream":null,
     "reasoning_effort":""},
    {"endpoint":")" + ep + R"(","method":"GET","path":"/v1/models","authorization":"",
     "model":"","max_tokens":null,"stream":null,"reasoning_effort":""}])");
  ASSERT_TRUE(want);
  // Compares whole arrays, so order, count and each field must match.
  EXPECT_EQ(log, *want);
}

}  // namespace
}  // namespace dsx::sim
