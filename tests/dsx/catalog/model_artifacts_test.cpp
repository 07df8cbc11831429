/*
 * Checks the way from a provider name to a list of files with download addresses. The provider is
 * normalised, the manifest supplies the repository, revision and files for that hub, and
 * modelArtifactURL joins them into an escaped address. The tests take these steps one by one, then
 * run them on the built-in manifest and on small manifests made by modelWith. Those are handed in
 * as structs without being decoded, so the faults found there are found by modelArtifacts itself.
 */
#include "dsx/catalog/model_artifacts.hpp"

#include <gtest/gtest.h>

#include "dsx/catalog/build_constants.hpp"

namespace dsx {
namespace {

// Outer whitespace and letter case are ignored and a blank name means ModelScope. Short forms are
// not guessed, and inner spaces are not removed, so "hugging face" is refused.
TEST(CatalogModelProvider, Normalizes) {
  const std::vector<std::pair<std::string, std::string>> ok = {
      {"", "modelscope"},
      {"  \t", "modelscope"},
      {" HuggingFace ", "huggingface"},
      {"MODELSCOPE", "modelscope"},
  };
  for (const auto& [in, want] : ok) {
    auto got = normalizeModelProvider(in);
    ASSERT_TRUE(got) << in;
    EXPECT_EQ(*got, want) << in;
  }
  for (const char* bad : {"hf", "hugging face", "github"}) {
    auto got = normalizeModelProvider(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().text(), "modelProvider must be huggingface or modelscope");
  }
}

TEST(CatalogModelArtifactURL, EscapesSegmentsAndRefusesUncleanPaths) {
  struct Case {
    std::string provider, repo, revision, path, want;
  };
  const std::string rev = "36c70ee3985c55142323f1dc377312099f4a4a4b";
  // Escaping works on each segment, so the slash between owner and name survives while "na;me,v?2"
  // becomes "na%3Bme%2Cv%3F2". Characters such as $ & + : = @ stay as they are, and text beyond
  // ASCII is escaped byte by byte in UTF-8. Outer spaces of repository and path are trimmed first.
  const std::vector<Case> cases = {
      {"modelscope", "owner/name", rev, "config.json",
       "https://www.modelscope.cn/models/owner/name/resolve/" + rev + "/config.json"},
      {"huggingface", " owner/name ", rev, " config.json ",
       "https://huggingface.co/owner/name/resolve/" + rev + "/config.json"},
      {"huggingface", "my owner/na;me,v?2", rev, "f#1%.bin",
       "https://huggingface.co/my%20owner/na%3Bme%2Cv%3F2/resolve/" + rev + "/f%231%25.bin"},
      {"huggingface", "o/n", rev, "a-_.~$&+:=@b",
       "https://huggingface.co/o/n/resolve/" + rev + "/a-_.~$&+:=@b"},
      {"modelscope", "o/n", rev, "模型.bin",
       "https://www.modelscope.cn/models/o/n/resolve/" + rev + "/%E6%A8%A1%E5%9E%8B.bin"},
  };
  for (const auto& c : cases) {
    auto got = modelArtifactURL(c.provider, c.repo, c.revision, c.path);
    ASSERT_TRUE(got) << c.path << ": " << got.error().text();
    EXPECT_EQ(*got, c.want);
  }

  // Each of these has an empty, "." or ".." segment, some only after trimming. Such a segment
  // could make the address point somewhere other than the repository.
  for (const char* repo : {"a//b", "/a", "a/", "a/../b", "./a", "", "  "}) {
    auto got = modelArtifactURL("huggingface", repo, rev, "f");
    ASSERT_FALSE(got) << repo;
    EXPECT_EQ(got.error().text(), "model source path is invalid") << repo;
  }
  // The file path follows the same rule; "/" is refused because it splits into empty segments.
  for (const char* path : {".", "..", "/"}) {
    EXPECT_EQ(modelArtifactURL("huggingface", "o/n", rev, path).error().text(),
              "model source path is invalid")
        << path;
  }
  // The revision is checked in the same way, although a real one has no slashes.
  EXPECT_EQ(modelArtifactURL("huggingface", "o/n", "a/./b", "f").error().text(),
            "model source path is invalid");
  EXPECT_EQ(modelArtifactURL("github", "o/n", rev, "f").error().text(),
            "unsupported model provider");
  // The provider is taken as given; normalising it is the caller's job.
  EXPECT_FALSE(modelArtifactURL("HuggingFace", "o/n", rev, "f"));
}

TEST(CatalogModelArtifacts, BuiltInListsMatchAcrossHubs) {
  auto hf = modelArtifacts("huggingface");
  // A blank provider is normalised on this route, so it selects ModelScope here, whereas
  // modelArtifactURL takes the name literally.
  auto ms = modelArtifacts(" ");
  ASSERT_TRUE(hf) << hf.error().text();
  ASSERT_TRUE(ms) << ms.error().text();
  // The sum over both roles: 16074773950 bytes for the target and 3848819135 for the draft, the
  // sizes shown in the descriptor document.
  EXPECT_EQ(hf->TotalSize, 19923593085);
  EXPECT_EQ(ms->TotalSize, hf->TotalSize);
  ASSERT_EQ(hf->Files.size(), 2u);
  EXPECT_EQ(hf->Files.at("target").size(), 9u);
  EXPECT_EQ(hf->Files.at("draft").size(), 2u);
  for (const auto& role : {"target", "draft"}) {
    const auto& a = hf->Files.at(role);
    const auto& b = ms->Files.at(role);
    ASSERT_EQ(a.size(), b.size());
    // Files are paired by index, so both hubs must list them in the same order. Name, size and
    // hash have to agree; only the address may differ.
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].Name, b[i].Name);
      EXPECT_EQ(a[i].Size, b[i].Size);
      EXPECT_EQ(a[i].SHA256, b[i].SHA256);
      EXPECT_NE(a[i].URL, b[i].URL);
      // A model file has its single address in URL; the list of alternatives stays empty.
      EXPECT_TRUE(a[i].URLs.empty());
      EXPECT_TRUE(a[i].URL.starts_with("https://huggingface.co/")) << a[i].URL;
      EXPECT_TRUE(b[i].URL.starts_with("https://www.modelscope.cn/models/")) << b[i].URL;
      EXPECT_TRUE(b[i].URL.ends_with("/" + b[i].Name)) << b[i].URL;
    }
  }
  const ArtifactFile& first = ms->Files.at("target")[0];
  EXPECT_EQ(first.Name, "chat_template.jinja");
  EXPECT_EQ(first.Size, 8952);
  EXPECT_EQ(first.URL,
            "https://www.modelscope.cn/models/hbxapp/Vela3.8-27B-Uncensored-MLX-4bit/resolve/"
            "36c70ee3985c55142323f1dc377312099f4a4a4b/chat_template.jinja");

  EXPECT_EQ(modelArtifacts("hf").error().text(), "modelProvider must be huggingface or modelscope");
}

// One target model whose two hubs share the same repository and revision. Neither hub has a list
// of its own, so both use the files given here until a test adds one.
runtimeManifestModel modelWith(std::vector<runtimeManifestFile> files) {
  runtimeManifestSource src{.Repository = "owner/my repo",
                            .Revision = "0123456789ABCDEF0123456789abcdef01234567",
                            .Files = {}};
  return runtimeManifestModel{.Role = "target",
                              .Name = "t",
                              .Destination = "/model",
                              .Sources = {{"huggingface", src}, {"modelscope", src}},
                              .Files = std::move(files)};
}

// A manifest with only a target is enough here; the rule that both roles must be present belongs
// to the decoder.
TEST(CatalogModelArtifacts, BuildsFromAHandedInManifest) {
  const std::string upper(64, 'A');
  runtimeModelManifest m;
  m.Models = {modelWith({{.Path = " config.json ", .Size = 5, .SHA256 = upper}})};
  // The hub's own list replaces the default list for that hub only.
  m.Models[0].Sources["modelscope"].Files = {{.Path = "other.json", .Size = 7, .SHA256 = upper}};

  auto hf = modelArtifacts("huggingface", m);
  ASSERT_TRUE(hf) << hf.error().text();
  const ArtifactFile& f = hf->Files.at("target").at(0);
  // The path is trimmed and the hash put in lower case, while the revision keeps its mixed case in
  // the address.
  EXPECT_EQ(f.Name, "config.json");
  EXPECT_EQ(f.SHA256, std::string(64, 'a'));
  EXPECT_EQ(f.URL,
            "https://huggingface.co/owner/my%20repo/resolve/"
            "0123456789ABCDEF0123456789abcdef01234567/config.json");
  EXPECT_EQ(hf->TotalSize, 5);

  auto ms = modelArtifacts("modelscope", m);
  ASSERT_TRUE(ms) << ms.error().text();
  EXPECT_EQ(ms->Files.at("target").at(0).Name, "other.json");
  // The total counts the files of the chosen hub alone: 7, not 5 + 7.
  EXPECT_EQ(ms->TotalSize, 7);
}

// The names ".", ".." and "/" get through the file check and are stopped when the address is
// built, so their message differs from that for "a/b".
TEST(CatalogModelArtifacts, RefusesWhatTheURLCannotHold) {
  const std::string hash(64, 'b');
  struct Case {
    std::vector<runtimeManifestFile> files;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{{.Path = ".", .Size = 1, .SHA256 = hash}}, "model source path is invalid"},
      {{{.Path = "..", .Size = 1, .SHA256 = hash}}, "model source path is invalid"},
      {{{.Path = "/", .Size = 1, .SHA256 = hash}}, "model source path is invalid"},
      {{{.Path = "a/b", .Size = 1, .SHA256 = hash}}, R"(model manifest file "a/b" is invalid)"},
      {{{.Path = "f", .Size = 0, .SHA256 = hash}}, R"(model manifest file "f" is invalid)"},
      {{{.Path = "f", .Size = 1, .SHA256 = std::string(64, 'x')}},
       R"(model manifest SHA256 for "f" is invalid)"},
  };
  for (const auto& c : cases) {
    runtimeModelManifest m;
    m.Models = {modelWith(c.files)};
    auto got = modelArtifacts("huggingface", m);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().text(), c.want);
  }

  runtimeModelManifest m;
  m.Models = {modelWith({{.Path = "f", .Size = 1, .SHA256 = hash}})};
  // A blank revision counts as having no source at all.
  m.Models[0].Sources["huggingface"].Revision = " ";
  EXPECT_EQ(modelArtifacts("huggingface", m).error().text(),
            "model manifest has no huggingface source for target");
  m.Models[0].Sources.erase("modelscope");
  EXPECT_EQ(modelArtifacts("modelscope", m).error().text(),
            "model manifest has no modelscope source for target");
  // The ModelScope source is still missing at this point, yet the role is what gets reported:
  // roles are checked before sources.
  m.Models[0].Role = "a/b";
  EXPECT_EQ(modelArtifacts("modelscope", m).error().text(),
            R"(model manifest role "a/b" is invalid)");
}

}  // namespace
}  // namespace dsx
