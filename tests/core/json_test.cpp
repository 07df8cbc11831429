/*
 * Pins down the JSON layer by exact text: structs name their fields through jsonFields(), toJSON
 * and encode turn them into text, and decodeFirst and fromJSON fill them back under a strict or
 * lenient mode. Inner and Sample are the shapes most encoding and decoding tests share, while the
 * parser tests work on raw text. Key order, escaping and error messages are compared literally, so
 * a change of wording in the library fails here. Elapsed times are printed and never asserted.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <iterator>

namespace dsx {
namespace {

// Initialised by position below, as in {"a.bin", 10}, so the member order matters to the tests as
// well as the order in jsonFields().
struct Inner {
  std::string Name;
  int64_t Size = 0;
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("name", &Inner::Name), json::field("size", &Inner::Size));
  }
};

// Mixes field, which writes a key even for an empty value, with omitEmpty, which drops the key
// when the value is zero or empty.
struct Sample {
  std::string Text;
  int Count = 0;
  bool Flag = false;
  double Seconds = 0;
  // Left unset it is still written, as 0001-01-01T00:00:00Z, because its key is declared with
  // field.
  Time At;
  std::vector<Inner> Items;
  // Two kinds of empty stay distinct: no vector encodes as null, an empty vector as [].
  std::optional<std::vector<std::string>> Tags;
  std::map<std::string, int> Scores;
  std::string Note;
  // The order of this tuple is the order of keys in the output, and its names are the ones error
  // paths use.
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
  // A whole number in a double is written without a fraction: 3.0 becomes 3, while 1.25 below
  // keeps its digits.
  s.Seconds = 3.0;
  // Given out of order on purpose: std::map sorts its keys, so alpha is expected before zeta.
  s.Scores = {{"zeta", 1}, {"alpha", 2}};
  // Count 0, no Items and an empty Note vanish, but Flag stays as false since it is not omitEmpty.
  EXPECT_EQ(json::encode(json::toJSON(s)),
            R"({"text":"\u003ca \u0026 b\u003e","flag":false,"seconds":3,)"
            R"("at":"0001-01-01T00:00:00Z","tags":null,"scores":{"alpha":2,"zeta":1}})");

  // The same object goes on, so Text and Scores must come out as before while the omitted keys now
  // appear in their declared places.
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
  // Null is accepted for an integer, whereas 1.5 is refused rather than truncated, and an array
  // cannot stand for an object even in lenient mode.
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

// A refused value is named once, by its place in the document, under one prefix.
TEST(JSONDecode, ARefusedValueIsNamedOnceByItsPlace) {
  // The path joins object keys with dots and counts array elements from 0, so a bad size in the
  // second item is items[1].size.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"count":"3"})", R"(json: field "count": cannot use string as integer)"},
      {R"({"items":[{"name":"a"},{"size":"x"}]})",
       R"(json: field "items[1].size": cannot use string as integer)"},
      {R"({"items":[{"name":"a","colour":1}]})", R"(json: unknown field "items[0].colour")"},
      {R"({"tags":["a",2]})", R"(json: field "tags[1]": cannot use number as string)"},
      {R"({"scores":{"p1":true}})", R"(json: field "scores.p1": cannot use boolean as integer)"},
      {R"({"at":"yesterday"})",
       R"(json: field "at": parsing time "yesterday": not an RFC 3339 time)"},
      {R"(["text"])", "json: cannot use array as object"},
  };
  for (const auto& c : cases) {
    Sample s;
    // Strict is needed for the "colour" case, since lenient mode accepts unknown keys.
    auto st = json::decodeFirst(c.text, s, json::Mode::Strict);
    ASSERT_FALSE(st) << c.text;
    EXPECT_EQ(st.error().text(), c.error) << c.text;
  }
}
TEST(JSONDecode, RoundTripKeepsValues) {
  Sample s;
  s.Text = "文本";
  s.Count = 7;
  // Half a second past a whole one, so the fraction has to survive the trip too.
  s.At = Time::fromUnix(1700000000, 500000000);
  s.Items = {{"x", 1 << 30}};
  s.Tags = std::vector<std::string>{"a"};
  Sample back;
  ASSERT_TRUE(json::fromJSON(json::toJSON(s), back, json::Mode::Strict));
  // Sample has no equality operator, so the two objects are compared through their encoded text.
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
  // objects(2) gives {"k":{"k":1}}; the innermost 1 is not a level, so depth counts braces alone.
  auto objects = [](size_t depth) {
    std::string text;
    for (size_t i = 0; i < depth; ++i)
      text += R"({"k":)";
    return text + "1" + std::string(depth, '}');
  };
  for (auto parser : {json::parse, json::parseFirst}) {
    // The unary plus turns each captureless lambda into a plain function pointer, giving both the
    // one type the braced list needs.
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

// Lines and columns count from 1. In {"name": x} the x is the tenth character, hence column 10;
// text that ends early is reported one past its last character. In "trailing" the column is that
// of the a, because "tr" could still begin true. A control byte is shown as ? in the excerpt.
TEST(JSONParse, SyntaxErrorsAreDescribedWithLineAndColumn) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"name": x})",
       R"(json: parse error at line 1, column 10: unexpected text near '{"name": x')"},
      {"{\n  \"a\": 1,\n  }", "json: parse error at line 3, column 3: unexpected text near '  }'"},
      {R"({"a":1} trailing)",
       R"(json: parse error at line 1, column 11: unexpected text near '{"a":1} tra')"},
      {R"({"a":)", "json: parse error at line 1, column 6: the text ends too soon"},
      {"", "json: parse error at line 1, column 1: no JSON value, the text is empty"},
      {" \n ", "json: parse error at line 2, column 2: no JSON value, the text is empty"},
      {"[\"a\x01\"]", "json: parse error at line 1, column 4: unexpected text near '[\"a?'"},
      {R"({"a" 1})", R"(json: parse error at line 1, column 6: unexpected text near '{"a" 1')"},
  };
  for (const auto& [text, want] : cases) {
    auto v = json::parse(text);
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(v.error().text(), want) << text;
  }
}

// Objects of tens of thousands of keys (a 1 MiB request body holds about 80,000) are built in
// linear time: their keys keep the order of the text, and a repeated key keeps its first place
// and its last value, in small objects and in large ones alike. The times are printed for the
// record; speed itself is measured by the benchmarks.
TEST(JSONParse, LargeObjectsKeepOrderAndRepeatedKeys) {
  for (size_t n : {size_t{3}, size_t{80000}}) {
    // For n = 3 the text is {"k3":0,"k2":1,"k1":2,"k1":"again","k3":"last"}: keys run downwards,
    // so text order differs from sorted order, and the first and last keys are repeated.
    std::string text = "{";
    for (size_t i = 0; i < n; ++i)
      text += "\"k" + std::to_string(n - i) + "\":" + std::to_string(i) + ",";
    text += R"("k1":"again","k)" + std::to_string(n) + R"(":"last"})";
    auto start = std::chrono::steady_clock::now();
    auto v = json::parse(text);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(v) << v.error().text();
    std::printf("%zu keys (%zu bytes) parsed in %.1f ms\n", n, text.size(),
                std::chrono::duration<double, std::milli>(took).count());
    // The two repeats replace values and add no entries.
    ASSERT_EQ(v->size(), n);
    auto it = v->begin();
    EXPECT_EQ(it.key(), "k" + std::to_string(n));
    EXPECT_EQ(*it, "last");
    // Key k2 is written when i is n - 2, so its untouched value is 1 for n = 3.
    EXPECT_EQ(v->at("k2"), n - 2);
    EXPECT_EQ(std::prev(v->end()).key(), "k1");
    EXPECT_EQ(v->at("k1"), "again");
    EXPECT_EQ(json::encode(*json::parse(json::encode(*v))), json::encode(*v)) << "round trip";
  }
}

// Strict decoding of a body of 80,000 keys reports its first unknown key; a map of 70,000
// names decodes whole.
TEST(JSONDecode, LargeBodies) {
  // The leading "text" is a known field, so the first key to be refused is x0.
  std::string unknown = R"({"text":"a")";
  for (int i = 0; i < 80000; ++i)
    unknown += ",\"x" + std::to_string(i) + "\":1";
  unknown += "}";
  Sample s;
  auto start = std::chrono::steady_clock::now();
  auto st = json::decodeFirst(unknown, s, json::Mode::Strict);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "json: unknown field \"x0\"");
  std::printf("80000 unknown keys refused in %.1f ms\n",
              std::chrono::duration<double, std::milli>(took).count());

  std::string scores = R"({"scores":{)";
  for (int i = 0; i < 70000; ++i)
    scores += (i ? ",\"p" : "\"p") + std::to_string(i) + "\":" + std::to_string(i);
  scores += "}}";
  start = std::chrono::steady_clock::now();
  st = json::decodeFirst(scores, s, json::Mode::Strict);
  took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(st) << st.error().text();
  std::printf("70000 map entries decoded in %.1f ms\n",
              std::chrono::duration<double, std::milli>(took).count());
  EXPECT_EQ(s.Scores.size(), 70000u);
  // Indexing a std::map inserts 0 for a missing key, so this comes after the size check.
  EXPECT_EQ(s.Scores["p69999"], 69999);
  EXPECT_EQ(json::toJSON(s.Scores).begin().key(), "p0") << "a map encodes in key order";
}

}  // namespace
}  // namespace dsx
