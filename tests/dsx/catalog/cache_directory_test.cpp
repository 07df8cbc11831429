/*
 * Checks how the catalog names the directory of a runtime cache. A valid release in the
 * environment gives its fingerprint as the name, but only when the requested settings match its
 * profile; otherwise the name is "cold-", the image digest and the two settings. Each case hands
 * its environment in as a map through fakeEnv. The last test calls the two rules on context length
 * and profile settings directly.
 */
#include "dsx/catalog/cache_directory.hpp"

#include <gtest/gtest.h>

#include "dsx/catalog/build_constants.hpp"
#include "dsx/catalog/catalog_fixtures.hpp"

namespace dsx {
namespace {

using testing::fakeEnv;
using testing::validCacheEnv;
using testing::with;

// Without a release, with other settings or with the cache disabled the call still succeeds and
// gives a cold name.
TEST(CatalogCacheDirectory, NamesByFingerprintOnlyForTheExactSettings) {
  const RuntimeImageDescriptor image = runtimeImageDescriptor(fakeEnv({}));
  const std::string cold = "cold-" + std::string(build::kRuntimeImageDigest) + "-";
  // The fixture's fingerprint in upper case. The expected name is the lower-case form, so the
  // spelling in the environment does not lead to a second directory.
  auto upperFingerprint =
      with(validCacheEnv(), {{"VELA_RUNTIME_CACHE_FINGERPRINT",
                              "C2BBF9C5A32F89479F78921A1FBEA89B1D80281DEFD910A0C11791263A8AD0D7"}});
  struct Case {
    const char* name;
    testing::EnvMap env;
    // Passed to the call in this order, but a cold name ends with them reversed: 8 and 65000 give
    // "65000-8".
    int64_t k, l;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no release, long context", {}, 1, 262144, cold + "262144-1"},
      {"no release, default", {}, 8, 65000, cold + "65000-8"},
      {"release for its settings", validCacheEnv(), 8, 65000, testing::kValidCacheFingerprint},
      {"fingerprint written in upper case", upperFingerprint, 8, 65000,
       testing::kValidCacheFingerprint},
      {"other concurrency", validCacheEnv(), 4, 65000, cold + "65000-4"},
      {"other context length", validCacheEnv(), 8, 65536, cold + "65536-8"},
      {"disabled", with(validCacheEnv(), {{"VELA_DISABLE_RUNTIME_CACHE", "1"}}), 8, 65000,
       cold + "65000-8"},
  };
  for (const auto& c : cases) {
    auto got = runtimeCacheDirectory(c.k, c.l, "huggingface", image, fakeEnv(c.env));
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.name;
  }

  // An archive-only image is named by its archive digest.
  RuntimeImageDescriptor archiveOnly =
      runtimeImageDescriptor(fakeEnv({{"VELA_RUNTIME_IMAGE_SOURCE", "archive"}}));
  EXPECT_EQ(*runtimeCacheDirectory(1, 100000, "modelscope", archiveOnly, fakeEnv({})),
            "cold-" + std::string(build::kRuntimeArchiveDigest) + "-100000-1");
}

// A release that is present but wrong is an error and does not fall back to a cold name.
TEST(CatalogCacheDirectory, BrokenReleaseFailsTheCaller) {
  const RuntimeImageDescriptor image = runtimeImageDescriptor(fakeEnv({}));
  auto invalid = runtimeCacheDirectory(
      8, 65000, "", image,
      fakeEnv(with(validCacheEnv(), {{"VELA_RUNTIME_CACHE_URL", "https://x.example/c"}})));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().text(), "runtime cache must use the registry.hbxapp.net CDN");
  auto undecodable =
      runtimeCacheDirectory(8, 65000, "", image, fakeEnv({{"VELA_RUNTIME_CACHE_PROFILE", "["}}));
  ASSERT_FALSE(undecodable);
  // Only the prefix is compared, because the rest is the JSON decoder's own wording.
  EXPECT_TRUE(undecodable.error().text().starts_with("decode VELA_RUNTIME_CACHE_PROFILE: "));
}

TEST(CatalogCacheDirectory, SettingsRules) {
  EXPECT_EQ(ropeModeForContext(65000), "checkpoint-default");
  // The boundary belongs to the lower mode: 262144 keeps the checkpoint default and one more
  // switches to yarn.
  EXPECT_EQ(ropeModeForContext(262144), "checkpoint-default");
  EXPECT_EQ(ropeModeForContext(262145), "yarn");

  runtimeCacheProfile p;
  p.MaxModelLen = 131072;
  p.MaxNumBatchedTokens = 16384;
  p.MaxNumSeqs = 1;
  p.RopeMode = "checkpoint-default";
  EXPECT_TRUE(runtimeCacheMatchesSettings(p, 1, 131072));
  EXPECT_FALSE(runtimeCacheMatchesSettings(p, 2, 131072));
  // Concurrency and context length still match here, so the batch size alone makes the profile
  // fail.
  p.MaxNumBatchedTokens = 4096;
  EXPECT_FALSE(runtimeCacheMatchesSettings(p, 1, 131072));
  // The batch size is still 4096, refused above at 131072 but accepted here, so the expected value
  // depends on the context length.
  p.RopeMode = "yarn";
  p.MaxModelLen = 300000;
  EXPECT_TRUE(runtimeCacheMatchesSettings(p, 1, 300000));
}

}  // namespace
}  // namespace dsx
