#include "core/json.hpp"

#include <gtest/gtest.h>

namespace dsx {
namespace {

struct Inner {
  std::string Name;
  int64_t Size = 0;
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("name", &Inner::Name), json::field("size", &Inner::Size));
  }
};

struct Sample {
  std::string Text;
  int Count = 0;
  bool Flag = false;
  double Seconds = 0;
  Time At;
  std::vector<Inner> Items;
  std::optional<std::vector<std::string>> Tags;
  std::map<std::string, int> Scores;
  std::string Note;
  static constexpr auto jsonFields() {
    return std::make_tuple(
        json::field("text", &Sample::Text), json::omitEmpty("count", &Sample::Count),
        json::field("flag", &Sample::Flag), json::field("seconds", &Sample::Seconds),
        json::field("at", &Sample::At), json::omitEmpty("items", &Sample::Items),
        json::field("tags", &Sample::Tags), json::omitEmpty("scores", &Sample::Scores),
        json::omitEmpty("note", &Sample::Note));
  }
};

TEST(JSONEncode, DeclaredOrderOmissionsAndEscaping) {
  Sample s;
  s.Text = "<a & b>";
  s.Seconds = 3.0;
  s.Scores = {{"zeta", 1}, {"alpha", 2}};
  EXPECT_EQ(json::encode(json::toJSON(s)),
            R"({"text":"\u003ca \u0026 b\u003e","flag":false,"seconds":3,)"
            R"("at":"0001-01-01T00:00:00Z","tags":null,"scores":{"alpha":2,"zeta":1}})");

  s.Count = 2;
  s.Seconds = 1.25;
  s.Items = {{"a.bin", 10}};
  s.Tags = std::vector<std::string>{};
  s.Note = "x";
  EXPECT_EQ(json::encode(json::toJSON(s)),
            R"({"text":"\u003ca \u0026 b\u003e","count":2,"flag":false,"seconds":1.25,)"
            R"("at":"0001-01-01T00:00:00Z","items":[{"name":"a.bin","size":10}],"tags":[],)"
            R"("scores":{"alpha":2,"zeta":1},"note":"x"})");
}

TEST(JSONEncode, IndentedFormHasTwoSpacesAndOneKeyPerLine) {
  Inner in{"f", 1};
  EXPECT_EQ(json::encodeIndented(json::toJSON(std::vector<Inner>{in})),
            "[\n  {\n    \"name\": \"f\",\n    \"size\": 1\n  }\n]");
}

TEST(JSONDecode, StrictAndLenient) {
  struct Case {
    const char* text;
    json::Mode mode;
    bool ok;
  };
  const Case cases[] = {
      {R"({"name":"a","size":3})", json::Mode::Strict, true},
      {R"({"name":"a","extra":1})", json::Mode::Strict, false},
      {R"({"name":"a","extra":1})", json::Mode::Lenient, true},
      {R"({"NAME":"a"})", json::Mode::Strict, true},    // keys match ignoring case
      {R"({"size":"3"})", json::Mode::Lenient, false},  // wrong type is an error in both modes
      {R"({"size":1.5})", json::Mode::Lenient, false},
      {R"({"size":null})", json::Mode::Strict, true},
      {R"([1])", json::Mode::Lenient, false},
  };
  for (const auto& c : cases) {
    Inner in;
    auto st = json::decodeFirst(c.text, in, c.mode);
    EXPECT_EQ(st.has_value(), c.ok) << c.text << (st ? "" : ": " + st.error().text());
  }
}

TEST(JSONDecode, RoundTripKeepsValues) {
  Sample s;
  s.Text = "文本";
  s.Count = 7;
  s.At = Time::fromUnix(1700000000, 500000000);
  s.Items = {{"x", 1 << 30}};
  s.Tags = std::vector<std::string>{"a"};
  Sample back;
  ASSERT_TRUE(json::fromJSON(json::toJSON(s), back, json::Mode::Strict));
  EXPECT_EQ(json::encode(json::toJSON(back)), json::encode(json::toJSON(s)));
}

TEST(JSONParse, FirstValueOnlyAndWholeText) {
  EXPECT_TRUE(json::parseFirst(R"({"a":1} trailing text)"));
  EXPECT_FALSE(json::parse(R"({"a":1} trailing text)"));
  EXPECT_FALSE(json::parseFirst(""));
  EXPECT_FALSE(json::parseFirst(R"({"a":)"));
}

TEST(JSONParse, NestingDepthIsBounded) {
  auto arrays = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto objects = [](size_t depth) {
    std::string text;
    for (size_t i = 0; i < depth; ++i)
      text += R"({"k":)";
    return text + "1" + std::string(depth, '}');
  };
  for (auto parser : {json::parse, json::parseFirst}) {
    for (auto nested : {+arrays, +objects}) {
      EXPECT_TRUE(parser(nested(json::kMaxDepth)));
      auto deeper = parser(nested(json::kMaxDepth + 1));
      ASSERT_FALSE(deeper);
      EXPECT_EQ(deeper.error().text(), "json: document nested deeper than 256 levels");
    }
  }

  // A 1 MiB request body nested all the way down, inside a field that keeps any value: refused,
  // where copying the decoded value used to run out of stack.
  struct Body {
    std::map<std::string, json::Value> Parameters;
    static constexpr auto jsonFields() {
      return std::make_tuple(json::field("parameters", &Body::Parameters));
    }
  };
  Body body;
  auto decoded =
      json::decodeFirst(R"({"parameters":{"x":)" + arrays(500000) + "}}", body, json::Mode::Strict);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().text(), "json: document nested deeper than 256 levels");
}

}  // namespace
}  // namespace dsx
