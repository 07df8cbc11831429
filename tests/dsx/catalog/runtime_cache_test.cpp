/*
 * Tests how a runtime cache release is fingerprinted, loaded from environment variables and an
 * optional manifest, and validated against the runtime image in use. The first group pins the
 * fingerprint to literal hashes and shows that a change to a profile field alters it. The second
 * loads releases through a fake environment, then breaks one property at a time and compares the
 * exact error text. Both groups start from the same valid fixture, whose profile, fingerprint and
 * environment must agree with each other, so a change to one of them has to be carried through to
 * the others.
 */
#include "dsx/catalog/runtime_cache.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "dsx/catalog/build_constants.hpp"
#include "dsx/catalog/catalog_fixtures.hpp"
#include "dsx/catalog/registry_cdn.hpp"

namespace dsx {
namespace {

using testing::EnvMap;
using testing::fakeEnv;
using testing::validCacheEnv;
using testing::with;

// Strict decoding makes a fixture that no longer fits the struct fail here. EXPECT_TRUE only
// records the failure, so a caller still gets a profile, possibly half filled.
runtimeCacheProfile validProfile() {
  runtimeCacheProfile p;
  EXPECT_TRUE(json::fromJSON(*json::parse(testing::kValidCacheProfile), p, json::Mode::Strict));
  return p;
}

TEST(CatalogRuntimeCacheFingerprint, MatchesWrittenOutVectors) {
  // Compact JSON in the fixed key order, hashed with sha256sum outside the code.
  struct Vector {
    // The profile is what gets hashed. The text is never compared, only printed on a mismatch, so
    // that a maintainer can hash it by hand and see which key moved.
    runtimeCacheProfile profile;
    std::string text;
    std::string sha256;
  };
  runtimeCacheProfile escaped;
  escaped.EnforceEager = true;
  escaped.FlashInferAutotune = true;
  escaped.CUDAStackVersion = "<>&";
  const std::vector<Vector> vectors = {
      {validProfile(),
       R"({"enforceEager":false,"flashinferAutotune":false,"cudaStackVersion":"26.07",)"
       R"("hardware":"nvidia-thor-sm110","layoutVersion":1,"linearBackend":"cuda",)"
       R"("maxModelLen":65000,"maxNumBatchedTokens":16384,"maxNumSeqs":8,)"
       R"("numSpeculativeTokens":15,"quantization":"mlx-4bit","ropeMode":"checkpoint-default",)"
       R"("runtimeImageSha256":"781bc3b4531848ebad373bd0f14ccb51b5fd88fe299c643b5b710641541e3a23",)"
       R"("speculativeMethod":"dflash","kestrelrunCommit":"cb2ebf0acb4f3e8bca9ddcb829d1ea77fbac0fa5"})",
       "c2bbf9c5a32f89479f78921a1fbea89b1d80281defd910a0c11791263a8ad0d7"},
      {escaped,
       R"({"enforceEager":true,"flashinferAutotune":true,"cudaStackVersion":"\u003c\u003e\u0026",)"
       R"("hardware":"","layoutVersion":0,"linearBackend":"","maxModelLen":0,"maxNumBatchedTokens":0,)"
       R"("maxNumSeqs":0,"numSpeculativeTokens":0,"quantization":"","ropeMode":"",)"
       R"("runtimeImageSha256":"","speculativeMethod":"","kestrelrunCommit":""})",
       "92b093c45bc62c961c9c37c58d94cc53d672c96a98317cd2d1eef05aa4465f6e"},
  };
  for (const auto& v : vectors) {
    auto got = runtimeCacheProfileFingerprint(v.profile);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, v.sha256) << v.text;
  }
  // Ties the shared fixture constant to the written-out vector, so the tests that load the fixture
  // rely on a hash that was worked out independently.
  EXPECT_EQ(testing::kValidCacheFingerprint, vectors[0].sha256);
}

TEST(CatalogRuntimeCacheFingerprint, EveryFieldCounts) {
  const std::string base = *runtimeCacheProfileFingerprint(validProfile());
  // One change for each of the fifteen keys in the vectors above. A field that is added to the
  // profile needs an entry here too, or its absence from the hash goes unnoticed.
  const std::vector<std::function<void(runtimeCacheProfile&)>> changes = {
      [](auto& p) { p.LayoutVersion = 2; },
      [](auto& p) { p.RuntimeImageSHA256 += "0"; },
      [](auto& p) { p.Hardware = "x"; },
      [](auto& p) { p.KestrelRunCommit = "x"; },
      [](auto& p) { p.CUDAStackVersion = "x"; },
      [](auto& p) { p.Quantization = "x"; },
      [](auto& p) { p.LinearBackend = "x"; },
      [](auto& p) { p.MaxModelLen += 1; },
      [](auto& p) { p.MaxNumBatchedTokens += 1; },
      [](auto& p) { p.MaxNumSeqs += 1; },
      [](auto& p) { p.SpeculativeMethod = "x"; },
      [](auto& p) { p.NumSpeculativeTokens += 1; },
      [](auto& p) { p.RopeMode = "yarn"; },
      [](auto& p) { p.EnforceEager = true; },
      [](auto& p) { p.FlashInferAutotune = true; },
  };
  // Each round starts from a fresh profile, so a differing hash can only come from the one change
  // under test. The index in the message finds the entry.
  for (size_t i = 0; i < changes.size(); ++i) {
    runtimeCacheProfile p = validProfile();
    changes[i](p);
    EXPECT_NE(*runtimeCacheProfileFingerprint(p), base) << "change " << i;
  }
}

TEST(CatalogRuntimeCacheRelease, Loading) {
  // The full environment minus the profile, to show that descriptor values are enough to make a
  // release at load time. Whether the profile fits is left to validation.
  EnvMap descriptorOnly = validCacheEnv();
  descriptorOnly.erase("VELA_RUNTIME_CACHE_PROFILE");
  struct Case {
    const char* name;
    EnvMap env;
    bool wantRelease;
  };
  // A release exists once at least one descriptor value is usable. Blank strings, the size "big"
  // and the layout version "0" do not count, and neither does a profile by itself. Only "1", after
  // trimming, disables the cache; "true" and "yes" leave it on.
  const std::vector<Case> cases = {
      {"nothing set", {}, false},
      {"full release", validCacheEnv(), true},
      {"disabled", with(validCacheEnv(), {{"VELA_DISABLE_RUNTIME_CACHE", " 1 "}}), false},
      {"true does not disable", with(validCacheEnv(), {{"VELA_DISABLE_RUNTIME_CACHE", "true"}}),
       true},
      {"yes does not disable", with(validCacheEnv(), {{"VELA_DISABLE_RUNTIME_CACHE", "yes"}}),
       true},
      {"profile alone", {{"VELA_RUNTIME_CACHE_PROFILE", testing::kValidCacheProfile}}, false},
      {"blank values", {{"VELA_RUNTIME_CACHE_NAME", "  "}, {"VELA_RUNTIME_CACHE_URL", ""}}, false},
      {"unreadable numbers alone",
       {{"VELA_RUNTIME_CACHE_SIZE", "big"}, {"VELA_RUNTIME_CACHE_LAYOUT_VERSION", "0"}},
       false},
      {"one descriptor value", {{"VELA_RUNTIME_CACHE_LAYOUT_VERSION", "2"}}, true},
      {"descriptor without profile", descriptorOnly, true},
  };
  // The result has two layers: the outer one tells whether loading failed, the inner optional
  // whether there is a release. Having no release is a success, so the outer layer is asserted
  // before the inner one is read.
  for (const auto& c : cases) {
    auto got = loadRuntimeCacheRelease(fakeEnv(c.env));
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(got->has_value(), c.wantRelease) << c.name;
  }

  auto full = loadRuntimeCacheRelease(fakeEnv(validCacheEnv()));
  // The first star unwraps the result, the second the optional inside it.
  const runtimeCacheRelease& r = **full;
  EXPECT_EQ(r.Descriptor.Name, "vela38-cuda-cache.tar.zst");
  EXPECT_EQ(r.Descriptor.Size, 123456789);
  EXPECT_EQ(r.Descriptor.LayoutVersion, 1);
  EXPECT_EQ(r.Profile.MaxNumSeqs, 8);
  EXPECT_EQ(r.Profile.KestrelRunCommit, build::kKestrelRunCommit);

  // A profile alone yields no release, yet a malformed one is still an error: the text is decoded
  // before that decision. The prefix names the variable, so an operator can tell which value to
  // correct.
  auto bad = loadRuntimeCacheRelease(fakeEnv({{"VELA_RUNTIME_CACHE_PROFILE", "{oops"}}));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("decode VELA_RUNTIME_CACHE_PROFILE: "))
      << bad.error().text();
  // A number written as a string is refused and not converted.
  auto wrongType =
      loadRuntimeCacheRelease(fakeEnv({{"VELA_RUNTIME_CACHE_PROFILE", R"({"maxNumSeqs":"8"})"}}));
  EXPECT_FALSE(wrongType);
  // The disable switch wins even over a broken profile.
  EXPECT_TRUE(loadRuntimeCacheRelease(
      fakeEnv({{"VELA_DISABLE_RUNTIME_CACHE", "1"}, {"VELA_RUNTIME_CACHE_PROFILE", "{oops"}})));
}

TEST(CatalogRuntimeCacheRelease, ProfileVariableMergesOverTheManifest) {
  // Both JSON texts carry a key the structs do not know ("future" here, "unknown" in the
  // variable). Loading accepts them, so a newer manifest does not break an older reader.
  const std::string manifest =
      R"({"name":"c.tar","size":5,"layoutVersion":1,"future":true,)"
      R"("profile":{"hardware":"nvidia-thor-sm110","maxNumSeqs":4,"maxModelLen":70000}})";
  // The merge works key by key: maxNumSeqs goes from 4 to 2 and the size from 5 to 9, while
  // hardware, the 70000 context and the name keep their manifest values. Replacing the whole
  // profile would lose the first two.
  auto got = loadRuntimeCacheRelease(
      manifest, fakeEnv({{"VELA_RUNTIME_CACHE_PROFILE", R"({"maxNumSeqs":2,"unknown":1})"},
                         {"VELA_RUNTIME_CACHE_SIZE", "9"}}));
  ASSERT_TRUE(got && *got);
  const runtimeCacheRelease& r = **got;
  EXPECT_EQ(r.Descriptor.Name, "c.tar");
  EXPECT_EQ(r.Descriptor.Size, 9);
  EXPECT_EQ(r.Profile.Hardware, "nvidia-thor-sm110");
  EXPECT_EQ(r.Profile.MaxModelLen, 70000);
  EXPECT_EQ(r.Profile.MaxNumSeqs, 2);

  auto broken = loadRuntimeCacheRelease("{", fakeEnv({}));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text().starts_with("decode embedded runtime cache manifest: "));
}

TEST(CatalogRuntimeCacheRelease, Validation) {
  // With an empty environment this is the built-in image, whose identity the fixture's descriptor
  // and profile both carry.
  const RuntimeImageDescriptor image = runtimeImageDescriptor(fakeEnv({}));
  // Well-formed as a SHA256, so it passes the format checks and fails only where digests are
  // compared.
  const std::string otherDigest(64, 'e');
  struct Case {
    const char* name;
    std::function<void(runtimeCacheRelease&)> change;
    bool refingerprint;  // recompute the descriptor's fingerprint after the change
    // Empty means that the release must validate; otherwise the exact error text.
    std::string want;
  };
  // Validation stops at its first error, so the flag decides how far a case gets. Descriptor
  // faults are reported without a new fingerprint. A changed profile would stop at the fingerprint
  // mismatch, so the cases aimed at later profile rules recompute it. "profile changed after
  // fingerprinting" leaves it stale on purpose.
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, false, ""},
      {"fingerprint in upper case",
       [](auto& r) {
         // Digests compare without regard to letter case, unlike the hardware name further down.
         for (char& c : r.Descriptor.Fingerprint)
           c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       false, ""},
      {"image identity in upper case",
       [](auto& r) {
         r.Descriptor.RuntimeImageSHA256 =
             "781BC3B4531848EBAD373BD0F14CCB51B5FD88FE299C643B5B710641541E3A23";
       },
       false, ""},
      {"name with a directory", [](auto& r) { r.Descriptor.Name = "a/b"; }, false,
       "runtime cache archive name is invalid"},
      {"no size", [](auto& r) { r.Descriptor.Size = 0; }, false,
       "runtime cache metadata is incomplete"},
      {"archive digest not hexadecimal",
       [](auto& r) { r.Descriptor.SHA256 = std::string(64, 'x'); }, false,
       "runtime cache SHA256 is invalid"},
      {"short fingerprint", [](auto& r) { r.Descriptor.Fingerprint.pop_back(); }, false,
       "runtime cache fingerprint is invalid"},
      {"layout version 2", [](auto& r) { r.Descriptor.LayoutVersion = 2; }, false,
       "runtime cache layout version is unsupported"},
      {"image identity malformed", [](auto& r) { r.Descriptor.RuntimeImageSHA256 = "sha256:abc"; },
       false, "runtime cache image SHA256 is invalid"},
      {"other image", [&](auto& r) { r.Descriptor.RuntimeImageSHA256 = otherDigest; }, false,
       "runtime cache does not match the runtime image"},
      {"URL off the CDN", [](auto& r) { r.Descriptor.URL = "https://example.com/c.tar"; }, false,
       "runtime cache must use the registry.hbxapp.net CDN"},
      {"URL of another blob", [&](auto& r) { r.Descriptor.URL = registryCDNBlobURL(otherDigest); },
       false, "runtime cache CDN URL does not match its SHA256"},
      {"URL with a fragment", [](auto& r) { r.Descriptor.URL += "#x"; }, false,
       "runtime cache CDN URL does not match its SHA256"},
      {"profile changed after fingerprinting", [](auto& r) { r.Profile.MaxNumSeqs = 4; }, false,
       "runtime cache fingerprint does not match its profile"},
      {"profile layout version 0", [](auto& r) { r.Profile.LayoutVersion = 0; }, true,
       "runtime cache profile layout version is unsupported"},
      {"profile of another image", [&](auto& r) { r.Profile.RuntimeImageSHA256 = otherDigest; },
       true, "runtime cache profile does not match the runtime image"},
      {"other quantization", [](auto& r) { r.Profile.Quantization = "fp8"; }, true,
       "runtime cache profile is incompatible with the Vela runtime"},
      {"hardware in other letter case", [](auto& r) { r.Profile.Hardware = "NVIDIA-thor-sm110"; },
       true, "runtime cache profile is incompatible with the Vela runtime"},
      {"other runtime commit", [](auto& r) { r.Profile.KestrelRunCommit = std::string(40, 'c'); },
       true, "runtime cache profile is incompatible with the Vela runtime"},
      {"nine sequences", [](auto& r) { r.Profile.MaxNumSeqs = 9; }, true,
       "runtime cache profile is incompatible with the Vela runtime"},
      {"context below the minimum", [](auto& r) { r.Profile.MaxModelLen = 64999; }, true,
       "runtime cache profile is incompatible with the Vela runtime"},
      {"eager mode", [](auto& r) { r.Profile.EnforceEager = true; }, true,
       "runtime cache profile is incompatible with the Vela runtime"},
      {"one sequence at the maximum context",
       [](auto& r) {
         // The other end of the accepted context range: 65000 passes in the unchanged fixture,
         // 64999 is refused above, and 262144 passes here with a single sequence.
         r.Profile.MaxNumSeqs = 1;
         r.Profile.MaxModelLen = 262144;
       },
       true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = loadRuntimeCacheRelease(fakeEnv(validCacheEnv()));
    ASSERT_TRUE(loaded && *loaded);
    // A copy, so the change and the new fingerprint stay within this case.
    runtimeCacheRelease r = **loaded;
    c.change(r);
    // Must follow the change, since the hash has to cover the altered profile.
    if (c.refingerprint) r.Descriptor.Fingerprint = *runtimeCacheProfileFingerprint(r.Profile);
    auto st = validateRuntimeCacheRelease(r, image);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.want);
    }
  }

  // The cache belongs to the image in use: an archive-only image has the archive's identity.
  auto loaded = loadRuntimeCacheRelease(fakeEnv(validCacheEnv()));
  // Naming the archive source explicitly clears the image fields, so the identity falls back to
  // the archive digest. The cache descriptor still names the image digest, and the two no longer
  // match.
  RuntimeImageDescriptor archiveOnly =
      runtimeImageDescriptor(fakeEnv({{"VELA_RUNTIME_IMAGE_SOURCE", "archive"}}));
  EXPECT_EQ(validateRuntimeCacheDescriptor((*loaded)->Descriptor, archiveOnly).error().text(),
            "runtime cache does not match the runtime image");
}

}  // namespace
}  // namespace dsx
