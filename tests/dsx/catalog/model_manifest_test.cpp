/*
 * Checks the decoder of the model manifest: which documents it accepts and the exact message for
 * each fault. The helpers build a small valid manifest as a JSON value; a test changes one part,
 * and decode turns the value back into text so that it takes the same route as a real document.
 * The messages show the order and grouping of the checks, so an edit to the decoder that reorders
 * them can fail a case here.
 */
#include "dsx/catalog/model_manifest.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/json.hpp"

namespace dsx {
namespace {

constexpr const char* kRevA = "0123456789abcdef0123456789abcdef01234567";
// As long as kRevA, but with upper-case letters, to show that the case of a revision does not
// matter.
constexpr const char* kRevB = "89ABCDEF0123456789abcdef0123456789ABCDEF";
constexpr const char* kHash = "a2469771fd14b7cfff688c80710c14823ebe08b84008b2dcf19598748bce4c66";

// The defaults form a valid entry, so a case spells out only the part it wants to break.
json::Value file(const std::string& path, int64_t size = 10, const std::string& sha = kHash) {
  return {{"path", path}, {"size", size}, {"sha256", sha}};
}

// Both hubs point at the same source and have no file list of their own; the list under "files"
// serves both.
json::Value model(const std::string& role, const std::string& destination) {
  json::Value source = {{"repository", "owner/" + role}, {"revision", kRevA}};
  return {{"role", role},
          {"name", role + " checkpoint"},
          {"destination", destination},
          {"sources", {{"huggingface", source}, {"modelscope", source}}},
          {"files", json::Value::array({file("config.json"), file("weights.bin")})}};
}

// A small valid manifest: one target and one draft with two files each.
json::Value validManifest() {
  return {{"schema", "model-host.runtime-model-manifest.v1"},
          {"policy", "user-selected"},
          {"detection", "installation-ui"},
          {"integrity", "size-and-sha256"},
          {"cache", "device-persistent"},
          {"models", json::Value::array({model("target", "/model"), model("draft", "/draft")})}};
}

// Encoding first lets a case hold values of the wrong type, such as a size given as text, which
// the manifest struct could not express.
Result<runtimeModelManifest> decode(const json::Value& v) {
  return decodeRuntimeModelManifest(json::encode(v));
}

TEST(CatalogManifest, BuiltInManifestValidates) {
  auto m = loadRuntimeModelManifest();
  ASSERT_TRUE(m) << m.error().text();
  ASSERT_EQ(m->Models.size(), 2u);
  EXPECT_EQ(m->Models[0].Role, "target");
  // Nine and two files are also the fileCount values in the descriptor document, so a changed
  // manifest needs both tests updated.
  EXPECT_EQ(m->Models[0].Files.size(), 9u);
  EXPECT_EQ(m->Models[1].Role, "draft");
  EXPECT_EQ(m->Models[1].Files.size(), 2u);
  EXPECT_EQ(m->Detection, "installation-ui");
  EXPECT_EQ(m->RegionProviders.at("default"), "modelscope");
}

// Every case starts from a valid manifest and expects one message, which names the role, hub or
// file at fault where there is one.
TEST(CatalogManifest, ValidationFaults) {
  struct Case {
    const char* name;
    std::function<void(json::Value&)> change;
    std::string want;
  };
  // The reference return type is needed: without it the lambda would return a copy and the edit
  // would never reach the manifest.
  auto target = [](json::Value& m) -> json::Value& { return m["models"][0]; };
  auto draft = [](json::Value& m) -> json::Value& { return m["models"][1]; };
  const std::vector<Case> cases = {
      {"wrong schema", [](json::Value& m) { m["schema"] = "v2"; },
       "model manifest metadata is invalid"},
      {"wrong policy", [](json::Value& m) { m["policy"] = "auto"; },
       "model manifest metadata is invalid"},
      {"no models", [](json::Value& m) { m["models"] = json::Value::array(); },
       "model manifest metadata is invalid"},
      {"target twice before draft",
       [&](json::Value& m) { m["models"].insert(m["models"].begin() + 1, target(m)); },
       R"(model manifest role "target" is duplicated)"},
      {"target only", [](json::Value& m) { m["models"].erase(1); },
       "model manifest must contain target and draft roles"},
      {"draft in /model", [&](json::Value& m) { draft(m)["destination"] = "/model"; },
       R"(model manifest role "draft" is invalid)"},
      {"unknown role", [&](json::Value& m) { draft(m)["role"] = "vision"; },
       R"(model manifest role "vision" is invalid)"},
      {"blank name", [&](json::Value& m) { target(m)["name"] = " \t"; },
       R"(model manifest role "target" is invalid)"},
      {"revision not hexadecimal",
       [&](json::Value& m) {
         // Only the first digit is changed, so the length is still 40 and the fault lies in the
         // characters alone.
         target(m)["sources"]["huggingface"]["revision"] =
             "g123456789abcdef0123456789abcdef01234567";
       },
       "model manifest huggingface revision for target is invalid"},
      {"revision of 39",
       [&](json::Value& m) {
         // One digit short. A wrong length is reported as having no immutable source, unlike a
         // wrong character, so the length is checked separately.
         target(m)["sources"]["huggingface"]["revision"] = std::string(kRevA).substr(1);
       },
       "model manifest has no immutable huggingface source for target"},
      {"revision of 41",
       [&](json::Value& m) {
         // One digit too many gets the same message as one too few; a longer value is not cut down
         // to 40.
         draft(m)["sources"]["modelscope"]["revision"] = kRevA + std::string("0");
       },
       "model manifest has no immutable modelscope source for draft"},
      {"no modelscope source", [&](json::Value& m) { draft(m)["sources"].erase("modelscope"); },
       "model manifest has no immutable modelscope source for draft"},
      {"blank repository",
       [&](json::Value& m) { target(m)["sources"]["modelscope"]["repository"] = "  "; },
       "model manifest has no immutable modelscope source for target"},
      {"no files", [&](json::Value& m) { target(m)["files"] = json::Value::array(); },
       "model manifest has no files for target"},
      {"path with a directory",
       [&](json::Value& m) { target(m)["files"][0] = file("sub/config.json"); },
       R"(model manifest file "sub/config.json" for target is invalid)"},
      {"blank path", [&](json::Value& m) { target(m)["files"][0] = file("  "); },
       R"(model manifest file "  " for target is invalid)"},
      {"path quoted with escapes", [&](json::Value& m) { target(m)["files"][0] = file("a\"\n/b"); },
       R"(model manifest file "a\"\n/b" for target is invalid)"},
      {"size zero", [&](json::Value& m) { target(m)["files"][1] = file("weights.bin", 0); },
       R"(model manifest file "weights.bin" for target is invalid)"},
      {"hash of 63",
       [&](json::Value& m) {
         // Hashes are split in the same way: 63 characters make the file entry invalid, while 64
         // characters that are not hexadecimal get the message about the SHA256.
         target(m)["files"][1] = file("w.bin", 1, std::string(kHash).substr(1));
       },
       R"(model manifest file "w.bin" for target is invalid)"},
      {"hash not hexadecimal",
       [&](json::Value& m) { target(m)["files"][1] = file("w.bin", 1, std::string(64, 'z')); },
       R"(model manifest SHA256 for "w.bin" is invalid)"},
      {"duplicate after trimming",
       [&](json::Value& m) { target(m)["files"][1] = file(" config.json "); },
       R"(model manifest file "config.json" for target is duplicated)"},
      {"bad file in a hub's own list",
       [&](json::Value& m) {
         // A hub's own list is checked as well, even though the default list is valid. The message
         // adds the hub to the role, as in "draft/huggingface".
         draft(m)["sources"]["huggingface"]["files"] = json::Value::array({file("a/b")});
       },
       R"(model manifest file "a/b" for draft/huggingface is invalid)"},
      {"size of the wrong type", [&](json::Value& m) { target(m)["files"][0]["size"] = "10"; },
       "decode model manifest: "},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so that one change does not carry over into the next.
    json::Value m = validManifest();
    c.change(m);
    auto got = decode(m);
    ASSERT_FALSE(got) << c.name;
    // A want with this ending is only the start of the message; the decoder's own text follows it.
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(got.error().text().starts_with(c.want)) << c.name << ": " << got.error().text();
    } else {
      EXPECT_EQ(got.error().text(), c.want) << c.name;
    }
  }
}

// The decoder checks the form of a file name, not whether an address can be made from it. It
// therefore accepts ".", ".." and "/", which modelArtifacts refuses later.
TEST(CatalogManifest, AcceptsTrimmedPathsDotNamesUpperCaseAndUnknownKeys) {
  json::Value m = validManifest();
  // A key the decoder does not know is ignored, so a manifest may carry extra fields.
  m["extra"] = true;
  // The names stay distinct after trimming, so the duplicate check does not apply. The last hash
  // swaps its first six characters for upper-case ones and so keeps its length of 64.
  m["models"][0]["files"] =
      json::Value::array({file(" config.json "), file("."), file(".."), file("/"),
                          file("UP.bin", 1, "ABCDEF" + std::string(kHash).substr(6))});
  m["models"][0]["sources"]["modelscope"]["revision"] = kRevB;
  auto got = decode(m);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Models[0].Files.size(), 5u);

  // Malformed and empty text both come back as errors; an empty document is not read as an empty
  // manifest.
  EXPECT_FALSE(decodeRuntimeModelManifest("{not json"));
  EXPECT_TRUE(decodeRuntimeModelManifest("").error().text().starts_with("decode model manifest: "));
}

}  // namespace
}  // namespace dsx
