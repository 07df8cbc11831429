/*
 * Tests how the runtime image descriptor is built from pinned constants plus environment
 * overrides, and which descriptors validation accepts. Building returns a descriptor even for bad
 * input, and validation then judges it, so most cases run the two in sequence and compare the
 * exact error text. The remaining tests call the validators directly, with hand-made descriptors,
 * mirror URLs, image IDs and size strings. The expected values come from the build constants, so a
 * new release mainly means new constants, along with the archive name, image reference and size
 * written out here.
 */
#include "dsx/catalog/runtime_image.hpp"

#include <gtest/gtest.h>

#include "dsx/catalog/build_constants.hpp"
#include "dsx/catalog/catalog_fixtures.hpp"
#include "dsx/catalog/registry_cdn.hpp"

namespace dsx {
namespace {

using testing::EnvMap;
using testing::fakeEnv;

// Held as std::string so that the cases below can join them with + and cut them with substr.
const std::string kImageDigest(build::kRuntimeImageDigest);
const std::string kArchiveDigest(build::kRuntimeArchiveDigest);
const std::string kArchiveName = "kestrelrun-vela38-thor-0.6.6.tar.gz";
// Valid hexadecimal of the right length, so it gets past the format checks and fails only where a
// digest has to match.
const std::string kOtherDigest(64, 'd');
// Both prefixes stop after resolve/; a revision and the archive name are appended to make a full
// mirror URL. ModelScope has an extra models/ segment that Hugging Face does not.
const std::string kMSMirror =
    "https://www.modelscope.cn/models/hbxapp/Vela3.8-27B-KestrelRun-Runtime/resolve/";
const std::string kHFMirror =
    "https://huggingface.co/hbxapp/Vela3.8-27B-KestrelRun-Runtime/resolve/";

// Changes ASCII letters only, which is enough for hexadecimal digests; digits pass through.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}

TEST(CatalogRuntimeImage, BuiltInDescriptorIsPinnedAndValid) {
  RuntimeImageDescriptor d = runtimeImageDescriptor(fakeEnv({}));
  EXPECT_TRUE(validateRuntimeImageDescriptor(d));
  EXPECT_EQ(d.Name, kArchiveName);
  // The built-in source is "archive" and the image fields are filled as well. Setting the same
  // source through the environment clears them, as the override cases show.
  EXPECT_EQ(d.Source, "archive");
  EXPECT_EQ(d.Image, "registry.hbxapp.net/hbxapp/vela38-27b-kestrelrun:thor-0.6.6-cb2ebf0");
  EXPECT_EQ(d.ImageID, "sha256:" + kImageDigest);
  EXPECT_EQ(d.RuntimeImageSHA256, kImageDigest);
  // Larger than a signed 32-bit integer can hold, so the field has to stay 64 bits wide.
  EXPECT_EQ(d.Size, 3943027058);
  EXPECT_EQ(d.SHA256, kArchiveDigest);
  // The CDN path repeats the first two digits of the digest as a directory before the full digest.
  // It is spelled out here, not taken from registryCDNBlobURL, so that the helper is checked too.
  const std::string cdn = "https://registry-cdn.hbxapp.net/docker/registry/v2/blobs/sha256/" +
                          kArchiveDigest.substr(0, 2) + "/" + kArchiveDigest + "/data";
  EXPECT_EQ(d.URL, cdn);
  // The order is part of the expectation: ModelScope, then Hugging Face, then the CDN, each mirror
  // with its own pinned revision.
  EXPECT_EQ(
      d.URLs,
      (std::vector<std::string>{
          kMSMirror + std::string(build::kRuntimeModelScopeRevision) + "/" + kArchiveName,
          kHFMirror + std::string(build::kRuntimeHuggingFaceRevision) + "/" + kArchiveName, cdn}));
  // The identity is the image digest and not the archive digest, because the image identity is
  // filled in.
  EXPECT_EQ(runtimeImageIdentitySHA256(d), kImageDigest);
  EXPECT_FALSE(runtimeImageUsesOCI(d));
}

TEST(CatalogRuntimeImage, EnvironmentOverrides) {
  const std::string cdnOther = registryCDNBlobURL(kOtherDigest);
  struct Case {
    const char* name;
    EnvMap env;
    std::string wantError;  // empty: valid
    // Optional look at the descriptor itself. It also runs for descriptors that fail validation,
    // since building them does not fail.
    std::function<void(const RuntimeImageDescriptor&)> check = nullptr;
  };
  // Each case changes as few variables as it can, because validation reports only its first error.
  // A new digest, for instance, needs its own CDN URL as well: with the digest alone the old URL
  // no longer matches.
  const std::vector<Case> cases = {
      {"source switched to ARCHIVE",
       {{"VELA_RUNTIME_IMAGE_SOURCE", " ARCHIVE "}},
       "",
       [](const RuntimeImageDescriptor& d) {
         // The value is trimmed and lowercased for a known source; an unknown one such as "Docker"
         // keeps its spelling.
         EXPECT_EQ(d.Source, "archive");
         // An explicit switch to the archive empties all three image fields, so the identity falls
         // back to the archive digest.
         EXPECT_TRUE(d.Image.empty() && d.ImageID.empty() && d.RuntimeImageSHA256.empty());
         EXPECT_EQ(runtimeImageIdentitySHA256(d), kArchiveDigest);
       }},
      {"source oci keeps the archive URLs",
       {{"VELA_RUNTIME_IMAGE_SOURCE", "oci"}},
       "OCI runtime image must not use an archive URL"},
      {"blank URL cannot empty it",
       {{"VELA_RUNTIME_IMAGE_SOURCE", "OCI"}, {"VELA_RUNTIME_IMAGE_URL", "  "}},
       "OCI runtime image must not use an archive URL"},
      {"unknown source",
       {{"VELA_RUNTIME_IMAGE_SOURCE", "Docker"}},
       "runtime image source is unsupported",
       [](const RuntimeImageDescriptor& d) { EXPECT_EQ(d.Source, "Docker"); }},
      {"URL off the CDN",
       {{"VELA_RUNTIME_IMAGE_URL", "https://example.com/a.tar.gz"}},
       "runtime image must use the registry.hbxapp.net CDN",
       [](const RuntimeImageDescriptor& d) { EXPECT_TRUE(d.URLs.empty()); }},
      {"URL over http",
       {{"VELA_RUNTIME_IMAGE_URL", "http://registry-cdn.hbxapp.net/x"}},
       "runtime image must use the registry.hbxapp.net CDN"},
      {"CDN host in upper case",
       {{"VELA_RUNTIME_IMAGE_URL",
         "https://REGISTRY-CDN.hbxapp.NET:443" + registryCDNBlobPath(kArchiveDigest)}},
       ""},
      {"CDN URL with a query",
       {{"VELA_RUNTIME_IMAGE_URL", registryCDNBlobURL(kArchiveDigest) + "?x=1"}},
       "runtime image CDN URL does not match its SHA256"},
      {"CDN URL of another blob",
       {{"VELA_RUNTIME_IMAGE_URL", cdnOther}},
       "runtime image CDN URL does not match its SHA256"},
      {"new archive digest without its URL",
       {{"VELA_RUNTIME_IMAGE_SHA256", kOtherDigest}},
       "runtime image CDN URL does not match its SHA256"},
      {"new archive with its CDN URL and size",
       {{"VELA_RUNTIME_IMAGE_SHA256", kOtherDigest},
        {"VELA_RUNTIME_IMAGE_URL", cdnOther},
        {"VELA_RUNTIME_IMAGE_SIZE", " 42 "}},
       "",
       [](const RuntimeImageDescriptor& d) {
         // The size is trimmed before it is read. Overriding the URL also drops the built-in URL
         // list, whose mirrors would still point at the old archive.
         EXPECT_EQ(d.Size, 42);
         EXPECT_TRUE(d.URLs.empty());
       }},
      {"unreadable and negative sizes are ignored",
       {{"VELA_RUNTIME_IMAGE_SIZE", "-5"}},
       "",
       [](const RuntimeImageDescriptor& d) { EXPECT_EQ(d.Size, 3943027058); }},
      {"archive digest too short",
       {{"VELA_RUNTIME_IMAGE_SHA256", kArchiveDigest.substr(1)}},
       "runtime image metadata is incomplete"},
      {"archive digest not hexadecimal",
       {{"VELA_RUNTIME_IMAGE_SHA256", std::string(64, 'g')}},
       "runtime image SHA256 is invalid"},
      {"name with a directory",
       {{"VELA_RUNTIME_IMAGE_NAME", "a/b.tar.gz"}},
       "runtime image release name is invalid"},
      {"name with a backslash",
       {{"VELA_RUNTIME_IMAGE_NAME", "a\\b.tar.gz"}},
       "runtime image release name is invalid"},
      {"renamed archive no longer matches the mirrors",
       {{"VELA_RUNTIME_IMAGE_NAME", "other.tar.gz"}},
       "runtime image mirror must pin the release archive to an immutable revision"},
      {"other image reference",
       {{"VELA_RUNTIME_IMAGE_REFERENCE", "docker.io/x/y:1"}},
       "runtime archive image reference does not match the release image"},
      {"malformed image ID",
       {{"VELA_RUNTIME_IMAGE_ID", "sha256:xyz"}},
       "runtime archive image ID is invalid"},
      {"well-formed but foreign image ID",
       {{"VELA_RUNTIME_IMAGE_ID", "SHA256:" + kOtherDigest}},
       "runtime archive immutable image identity is invalid"},
      {"identity with prefix and upper case",
       {{"VELA_RUNTIME_IMAGE_IDENTITY_SHA256", "sha256:" + upper(kImageDigest)}},
       ""},
      {"foreign identity",
       {{"VELA_RUNTIME_IMAGE_IDENTITY_SHA256", kOtherDigest}},
       "runtime archive immutable image identity is invalid"},
      {"identity without the image reference",
       {{"VELA_RUNTIME_IMAGE_SOURCE", "archive"},
        {"VELA_RUNTIME_IMAGE_IDENTITY_SHA256", kImageDigest},
        {"VELA_RUNTIME_IMAGE_ID", "sha256:" + kImageDigest}},
       "runtime archive immutable image identity is invalid"},
      {"the switch empties, later variables refill",
       {{"VELA_RUNTIME_IMAGE_SOURCE", "archive"},
        {"VELA_RUNTIME_IMAGE_REFERENCE",
         "registry.hbxapp.net/hbxapp/vela38-27b-kestrelrun:thor-0.6.6-cb2ebf0"},
        {"VELA_RUNTIME_IMAGE_ID", "sha256:" + kImageDigest},
        {"VELA_RUNTIME_IMAGE_IDENTITY_SHA256", upper(kImageDigest)}},
       "",
       [](const RuntimeImageDescriptor& d) {
         // The switch is applied before the other variables. In the reverse order it would wipe
         // the reference, ID and identity given here, and the identity would be the archive
         // digest.
         EXPECT_EQ(runtimeImageIdentitySHA256(d), kImageDigest);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeImageDescriptor d = runtimeImageDescriptor(fakeEnv(c.env));
    auto st = validateRuntimeImageDescriptor(d);
    if (c.wantError.empty()) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      // A fatal assertion: if a bad descriptor passes, the test ends here, because reading error()
      // from a success makes no sense.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.wantError);
    }
    // Cases without a check hold an empty function, and calling that would throw.
    if (c.check) c.check(d);
  }
}

TEST(CatalogRuntimeImage, OCIDescriptorMustBePinnedByDigest) {
  // The digest appears twice, in the image reference and as SHA256, and the two must agree. Both
  // URL fields are empty because an OCI image may not carry an archive URL. The padded upper-case
  // source shows that validation normalises hand-made descriptors too.
  RuntimeImageDescriptor oci{
      .Name = "image",
      .Source = " OCI ",
      .Image = "registry.hbxapp.net/hbxapp/vela38-27b-kestrelrun@sha256:" + kImageDigest,
      .ImageID = "",
      .RuntimeImageSHA256 = "",
      .URL = "",
      .URLs = {},
      .Size = 1,
      .SHA256 = kImageDigest};
  EXPECT_TRUE(runtimeImageUsesOCI(oci));
  EXPECT_TRUE(validateRuntimeImageDescriptor(oci));

  auto tagged = oci;
  // The release reference without its digest is not enough for an OCI image, although the archive
  // form carries just such a tag.
  tagged.Image = releaseImageReference();
  EXPECT_EQ(validateRuntimeImageDescriptor(tagged).error().text(),
            "OCI runtime image reference does not match the release image");
  auto otherDigest = oci;
  // The reference still names the original digest, so only the agreement between the two is
  // broken.
  otherDigest.SHA256 = kOtherDigest;
  EXPECT_EQ(validateRuntimeImageDescriptor(otherDigest).error().text(),
            "OCI runtime image must be pinned to its registry.hbxapp.net digest");
  // One entry in the list is enough to be refused, even while the single URL stays empty.
  auto withMirror = oci;
  withMirror.URLs = {"https://huggingface.co/x"};
  EXPECT_EQ(validateRuntimeImageDescriptor(withMirror).error().text(),
            "OCI runtime image must not use an archive URL");
}

TEST(CatalogRuntimeImage, MirrorCheck) {
  // Used for both providers. The ModelScope case passes with the Hugging Face revision, so the
  // check looks at the form of the revision and does not compare it with the pinned one.
  const std::string rev(build::kRuntimeHuggingFaceRevision);
  // The wording depends on where the path breaks. A revision of the right length that starts with
  // "g" is an invalid revision, whereas one digit too few, an extra "main/" segment, a trailing
  // slash or another file name breaks the expected path. Unlike the CDN URL, a mirror may not
  // spell out port 443 or use capitals in its host.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {kHFMirror + rev + "/" + kArchiveName, ""},
      {kMSMirror + rev + "/" + kArchiveName, ""},
      {kHFMirror + "g" + rev.substr(1) + "/" + kArchiveName,
       "runtime image mirror revision is invalid"},
      {kHFMirror + rev + "/" + kArchiveName + "/",
       "runtime image mirror must pin the release archive to an immutable revision"},
      {kHFMirror + rev.substr(1) + "/" + kArchiveName,
       "runtime image mirror must pin the release archive to an immutable revision"},
      {kHFMirror + "main/" + rev + "/" + kArchiveName,
       "runtime image mirror must pin the release archive to an immutable revision"},
      {kHFMirror + rev + "/other.tar.gz",
       "runtime image mirror must pin the release archive to an immutable revision"},
      {"https://huggingface.co:443/hbxapp/Vela3.8-27B-KestrelRun-Runtime/resolve/" + rev + "/" +
           kArchiveName,
       "runtime image mirror URL is invalid"},
      {"https://u@huggingface.co/hbxapp/Vela3.8-27B-KestrelRun-Runtime/resolve/" + rev + "/" +
           kArchiveName,
       "runtime image mirror URL is invalid"},
      {kHFMirror + rev + "/" + kArchiveName + "?download=1", "runtime image mirror URL is invalid"},
      {kHFMirror + rev + "/" + kArchiveName + "#top", "runtime image mirror URL is invalid"},
      {"http://huggingface.co/hbxapp/Vela3.8-27B-KestrelRun-Runtime/resolve/" + rev + "/" +
           kArchiveName,
       "runtime image mirror URL is invalid"},
      {"not a url", "runtime image mirror URL is invalid"},
      {"https://HuggingFace.co/hbxapp/Vela3.8-27B-KestrelRun-Runtime/resolve/" + rev + "/" +
           kArchiveName,
       "runtime image mirror provider is unsupported"},
      {"https://hf-mirror.com/hbxapp/Vela3.8-27B-KestrelRun-Runtime/resolve/" + rev + "/" +
           kArchiveName,
       "runtime image mirror provider is unsupported"},
      {"https://www.modelscope.cn/hbxapp/Vela3.8-27B-KestrelRun-Runtime/resolve/" + rev + "/" +
           kArchiveName,
       "runtime image mirror repository is invalid"},
      {"https://huggingface.co/someone/Vela3.8-27B-KestrelRun-Runtime/resolve/" + rev + "/" +
           kArchiveName,
       "runtime image mirror repository is invalid"},
  };
  for (const auto& [url, want] : cases) {
    auto st = validateRuntimeImageMirror(url, kArchiveName);
    if (want.empty()) {
      EXPECT_TRUE(st) << url << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st) << url;
      EXPECT_EQ(st.error().text(), want) << url;
    }
  }
}

TEST(CatalogRuntimeImage, SmallRules) {
  // Surrounding blanks and the letter case of the prefix are forgiven; a missing prefix, another
  // algorithm, a 65th digit or a non-hexadecimal digit is not.
  EXPECT_TRUE(validRuntimeImageID(" sha256:" + kImageDigest + " "));
  EXPECT_TRUE(validRuntimeImageID("SHA256:" + kImageDigest));
  EXPECT_FALSE(validRuntimeImageID(kImageDigest));
  EXPECT_FALSE(validRuntimeImageID("sha256:" + kImageDigest + "0"));
  EXPECT_FALSE(validRuntimeImageID("sha256:" + std::string(64, 'z')));
  EXPECT_FALSE(validRuntimeImageID("sha512:" + kImageDigest));

  RuntimeImageDescriptor d;
  // Reading the identity does not check length, so four digits are enough here. Without an image
  // identity the archive digest is used, in lower case.
  d.SHA256 = "ABCD";
  EXPECT_EQ(runtimeImageIdentitySHA256(d), "abcd");
  // Once set, this field wins over SHA256; blanks and the prefix are removed.
  d.RuntimeImageSHA256 = "  sha256:EF01 ";
  EXPECT_EQ(runtimeImageIdentitySHA256(d), "ef01");

  // The whole trimmed text must be a number: "1e3" gives 0, not 1, and a value beyond 64 bits
  // gives 0 as well. A negative number is returned as it is; the descriptor ignores it and keeps
  // the built-in size, as the "-5" case above shows.
  const std::vector<std::pair<std::optional<std::string>, int64_t>> sizes = {
      {std::nullopt, 0}, {"", 0},    {" 12 ", 12}, {"+7", 7},
      {"-3", -3},        {"1e3", 0}, {"abc", 0},   {"99999999999999999999", 0}};
  for (const auto& [v, want] : sizes) {
    EnvMap env;
    // Leaves the variable out for nullopt, so unset and empty are tested separately.
    if (v) env["VELA_RUNTIME_IMAGE_SIZE"] = *v;
    EXPECT_EQ(runtimeImageSize(fakeEnv(env)), want) << v.value_or("(unset)");
  }
}

}  // namespace
}  // namespace dsx
