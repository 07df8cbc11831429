/*
 * Checks how a create request becomes deployment settings, and how the context length is read from
 * a query string. Request bodies are decoded strictly into deployRequest first and then
 * normalized, so the table of bodies covers both steps together, while later tests take the
 * decoding and the parameter readers on their own. The two stages differ in strictness: a wrong
 * type in a top-level field is refused while decoding, but the values under parameters are kept as
 * raw JSON and judged when they are read.
 */
#include "dsx/settings/deployment_settings.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "core/json.hpp"

namespace dsx {
namespace {

// A create request decoded the way the endpoint decodes it.
deployRequest decodeRequest(std::string_view body) {
  // Failures here are non-fatal, since ASSERT cannot be used in a function that returns a value. A
  // body that does not parse gives back a default request, and the test goes on with it.
  deployRequest req;
  auto v = json::parse(body);
  EXPECT_TRUE(v) << body;
  if (v) {
    auto st = json::fromJSON(*v, req, json::Mode::Strict);
    EXPECT_TRUE(st) << body << ": " << st.error().text();
  }
  return req;
}

// Walks request bodies through decoding and normalizing. With no values given the result is
// context length 65536, concurrency 8 and modelscope. The default concurrency depends on the
// context length: 65536 still gives 8, 65537 gives 1.
TEST(SettingsNormalize, CasesFromRequests) {
  struct Want {
    int64_t k, l;
    std::string provider;
    // True when a non-blank mode comes without a context length or any parameters. An empty
    // parameters object does not count as the current form, so "turbo" is still refused beside it,
    // and neither does maxModelLen.
    bool olderForm;
  };
  struct Case {
    std::string body;
    // Empty when the body must be refused; error then holds the expected message.
    std::optional<Want> want;
    std::string error;
  };
  const std::string ctxRange = "context length must be between 65000 and 262144 tokens";
  const std::string single = "context length above 65536 tokens requires concurrency 1";
  // A parameter that is not a number counts as missing, so "abc" gives the default 65536, but a
  // number out of range is an error: -65536 and 1e300 are refused. A fraction is cut off before
  // the range check, so 65000.9 passes as 65000. An explicit concurrency is never lowered to fit:
  // 131072 with 2 is refused, although 131072 alone gets 1. The value that backs up a negative
  // parameter has to pass the same check.
  const std::vector<Case> cases = {
      {R"({})", Want{8, 65536, "modelscope", false}, ""},
      // Older form: only a mode, compared exactly; maxModelLen is not read there.
      {R"({"mode":"single-stream"})", Want{8, 65536, "modelscope", true}, ""},
      {R"({"mode":"multi-concurrency"})", Want{8, 65536, "modelscope", true}, ""},
      {R"({"mode":"custom","maxModelLen":200000})", Want{8, 65536, "modelscope", true}, ""},
      {R"({"mode":"turbo"})", std::nullopt, R"(mode must be "custom")"},
      {R"({"mode":" custom"})", std::nullopt, R"(mode must be "custom")"},
      {R"({"mode":"turbo","parameters":{}})", std::nullopt, R"(mode must be "custom")"},
      {R"({"mode":"  "})", Want{8, 65536, "modelscope", false}, ""},
      // Current form: the mode is not looked at.
      {R"({"mode":"turbo","contextLength":65000})", Want{8, 65000, "modelscope", false}, ""},
      {R"({"mode":"turbo","parameters":{"modelProvider":" HuggingFace "}})",
       Want{8, 65536, "huggingface", false}, ""},
      // Context length: request, then parameter, then maxModelLen.
      {R"({"contextLength":131072})", Want{1, 131072, "modelscope", false}, ""},
      {R"({"parameters":{"contextLength":"100000"}})", Want{1, 100000, "modelscope", false}, ""},
      {R"({"parameters":{"contextLength":" 70000 "}})", Want{1, 70000, "modelscope", false}, ""},
      {R"({"parameters":{"contextLength":65000.9}})", Want{8, 65000, "modelscope", false}, ""},
      {R"({"parameters":{"contextLength":"abc"}})", Want{8, 65536, "modelscope", false}, ""},
      {R"({"maxModelLen":70000})", Want{1, 70000, "modelscope", false}, ""},
      {R"({"contextLength":65000,"maxModelLen":70000})", Want{8, 65000, "modelscope", false}, ""},
      {R"({"contextLength":65000,"parameters":{"contextLength":200000}})",
       Want{8, 65000, "modelscope", false}, ""},
      {R"({"maxModelLen":200000,"parameters":{"contextLength":70000}})",
       Want{1, 70000, "modelscope", false}, ""},
      // Boundaries.
      {R"({"contextLength":65536})", Want{8, 65536, "modelscope", false}, ""},
      {R"({"contextLength":65537})", Want{1, 65537, "modelscope", false}, ""},
      {R"({"contextLength":262144})", Want{1, 262144, "modelscope", false}, ""},
      {R"({"contextLength":64999})", std::nullopt, ctxRange},
      {R"({"contextLength":262145})", std::nullopt, ctxRange},
      {R"({"contextLength":-65536})", std::nullopt, ctxRange},
      {R"({"parameters":{"contextLength":1e300}})", std::nullopt, ctxRange},
      // Concurrency: the parameter decides; the top-level field only backs up a negative one.
      {R"({"concurrency":4})", Want{8, 65536, "modelscope", false}, ""},
      {R"({"maxNumSeqs":1,"contextLength":65000})", Want{8, 65000, "modelscope", false}, ""},
      {R"({"parameters":{"concurrency":"3"}})", Want{3, 65536, "modelscope", false}, ""},
      {R"({"concurrency":4,"parameters":{"concurrency":-1}})", Want{4, 65536, "modelscope", false},
       ""},
      {R"({"parameters":{"concurrency":-1}})", Want{8, 65536, "modelscope", false}, ""},
      {R"({"parameters":{"concurrency":null}})", Want{8, 65536, "modelscope", false}, ""},
      {R"({"parameters":{"concurrency":true}})", Want{8, 65536, "modelscope", false}, ""},
      {R"({"contextLength":131072,"parameters":{"concurrency":1}})",
       Want{1, 131072, "modelscope", false}, ""},
      {R"({"parameters":{"concurrency":9}})", std::nullopt, "concurrency must be between 1 and 8"},
      {R"({"parameters":{"concurrency":1e30}})", std::nullopt,
       "concurrency must be between 1 and 8"},
      {R"({"contextLength":131072,"parameters":{"concurrency":2}})", std::nullopt, single},
      {R"({"contextLength":131072,"concurrency":4,"parameters":{"concurrency":-1}})", std::nullopt,
       single},
      // Provider and parameter names.
      {R"({"parameters":{"modelProvider":5}})", Want{8, 65536, "modelscope", false}, ""},
      {R"({"parameters":{"modelProvider":"github"}})", std::nullopt,
       "modelProvider must be huggingface or modelscope"},
      {R"({"parameters":{"temperature":0.7}})", std::nullopt,
       R"(unsupported parameter "temperature")"},
      // The order of the checks decides which fault is reported.
      {R"({"contextLength":1,"parameters":{"concurrency":9,"modelProvider":"github"}})",
       std::nullopt, ctxRange},
      {R"({"parameters":{"concurrency":9,"modelProvider":"github"}})", std::nullopt,
       "concurrency must be between 1 and 8"},
      {R"({"parameters":{"modelProvider":"github","temperature":1}})", std::nullopt,
       "modelProvider must be huggingface or modelscope"},
  };
  // The last rows fix the order of the checks: context length, concurrency, provider, parameter
  // names. The first two stand the other way round in composeForSettings, which reports a bad
  // concurrency before a bad context length.
  for (const auto& c : cases) {
    auto got = normalizeDeploymentSettings(decodeRequest(c.body));
    if (!c.want) {
      ASSERT_FALSE(got) << c.body;
      EXPECT_EQ(got.error().text(), c.error) << c.body;
      // A refused request has no settings to compare, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(got) << c.body << ": " << got.error().text();
    EXPECT_EQ(got->Concurrency, c.want->k) << c.body;
    EXPECT_EQ(got->ContextLength, c.want->l) << c.body;
    EXPECT_EQ(got->ModelProvider, c.want->provider) << c.body;
    EXPECT_EQ(got->OlderForm, c.want->olderForm) << c.body;
  }
}

// Each number in the body is different, so a value decoded into the wrong field shows up.
TEST(SettingsDeployRequest, DecodesStrictly) {
  deployRequest req = decodeRequest(
      R"({"serialNumber":"A1","serialNumbers":["A1","B2"],"mode":"custom","concurrency":2,)"
      R"("contextLength":70000,"maxNumSeqs":1,"maxModelLen":80000,"stopExisting":true,)"
      R"("stopProtected":true,"protectedProcessIds":["p1"],)"
      R"("parameters":{"modelProvider":"huggingface","concurrency":[1]}})");
  EXPECT_EQ(req.SerialNumber, "A1");
  EXPECT_EQ(req.SerialNumbers, (std::vector<std::string>{"A1", "B2"}));
  EXPECT_EQ(req.Mode, "custom");
  EXPECT_EQ(req.Concurrency, 2);
  EXPECT_EQ(req.ContextLength, 70000);
  EXPECT_EQ(req.MaxNumSeqs, 1);
  EXPECT_EQ(req.MaxModelLen, 80000);
  EXPECT_TRUE(req.StopExisting);
  EXPECT_TRUE(req.StopProtected);
  EXPECT_EQ(req.ProtectedProcessIDs, std::vector<std::string>{"p1"});
  EXPECT_EQ(req.Parameters.at("modelProvider"), "huggingface");
  // The array is no usable concurrency, yet strict decoding lets it through: the types inside
  // parameters are not checked at this point.
  EXPECT_TRUE(req.Parameters.at("concurrency").is_array());

  // An unknown key, a fraction for an integer, text for an integer and an array for the parameters
  // object. The same text "65000" is fine inside parameters, where the readers convert it.
  for (const char* bad : {R"({"serialNumber":"A1","temperature":1})", R"({"concurrency":1.5})",
                          R"({"contextLength":"65000"})", R"({"parameters":[]})"}) {
    deployRequest out;
    // All four bodies are well-formed JSON, so the parse result can be dereferenced and the
    // refusal comes from fromJSON.
    EXPECT_FALSE(json::fromJSON(*json::parse(bad), out, json::Mode::Strict)) << bad;
  }
}

// The readers return no error. What cannot be read becomes 0 or an empty string, the same as a
// missing key.
TEST(SettingsParameters, ReadsTextAndNumbers) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Stores the one value under "x", so that asking for "y" tests a missing key.
  auto params = [](std::string_view value) {
    DeployParameters p;
    p["x"] = *json::parse(value);
    return p;
  };
  // Text must be a whole integer after trimming, so "1.5" and "5 tokens" give 0. JSON numbers are
  // cut toward zero instead: -65000.9 gives -65000. Overflow differs as well: too many digits in
  // text give 0, while a number too large is held at the int64 limit. That keeps 1e300 a value
  // that a range check can refuse, instead of one that looks missing.
  const std::vector<std::pair<std::string, int64_t>> ints = {
      {R"("65000")", 65000},
      {R"(" 65000\n")", 65000},
      {R"("+5")", 5},
      {R"("-5")", -5},
      {R"("1.5")", 0},
      {R"("5 tokens")", 0},
      {R"("99999999999999999999")", 0},
      {"65000.9", 65000},
      {"-0.5", 0},
      {"-65000.9", -65000},
      {"18446744073709551615", kMax},
      {"1e300", kMax},
      {"-1e300", kMin},
      {"true", 0},
      {"null", 0},
      {"[1]", 0},
      {R"({"v":1})", 0},
  };
  for (const auto& [value, want] : ints) {
    EXPECT_EQ(parameterInt(params(value), "x"), want) << value;
  }
  EXPECT_EQ(parameterInt(params("7"), "y"), 0);

  EXPECT_EQ(parameterString(params(R"("  huggingface ")"), "x"), "huggingface");
  // A number is not turned into text. This agrees with the request whose modelProvider is 5 and
  // which ends up with modelscope.
  EXPECT_EQ(parameterString(params("5"), "x"), "");
  EXPECT_EQ(parameterString(params(R"("a")"), "y"), "");
}

// Reads the raw query, before any decoding. An empty contextLength gives way to maxModelLen, the
// first of two equal keys wins, and a broken escape in another key does no harm. Unlike a request
// parameter, text that is not an integer is an error here and does not fall back to 65536.
TEST(SettingsRequestedContextLength, ReadsTheQuery) {
  const std::string range = "contextLength must be between 65000 and 262144 tokens";
  // The number in a row with an error is a filler and is not compared. The range message says
  // contextLength even when the value came from maxModelLen.
  const std::vector<std::tuple<std::string, int64_t, std::string>> cases = {
      {"", 65536, ""},
      {"serialNumber=A1", 65536, ""},
      {"contextLength=70000", 70000, ""},
      {"contextLength=+70000", 70000, ""},  // "+" is a space
      {"contextLength=%2070000%20", 70000, ""},
      {"contextLength=&maxModelLen=70000", 70000, ""},
      {"maxModelLen=70000&contextLength=65000", 65000, ""},
      {"contextLength=70000&contextLength=80000", 70000, ""},
      {"x=%zz&contextLength=70000", 70000, ""},
      {"contextLength=262144", 262144, ""},
      {"contextLength=abc", 0, "contextLength must be an integer"},
      {"contextLength=1.5", 0, "contextLength must be an integer"},
      {"maxModelLen=64999", 0, range},
      {"contextLength=262145", 0, range},
  };
  for (const auto& [query, want, error] : cases) {
    auto got = requestedContextLength(query);
    // An empty error text marks the rows that must succeed.
    if (!error.empty()) {
      ASSERT_FALSE(got) << query;
      EXPECT_EQ(got.error().text(), error) << query;
      continue;
    }
    ASSERT_TRUE(got) << query << ": " << got.error().text();
    EXPECT_EQ(*got, want) << query;
  }
}

}  // namespace
}  // namespace dsx
