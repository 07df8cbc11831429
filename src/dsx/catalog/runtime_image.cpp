#include "dsx/catalog/runtime_image.hpp"

#include <boost/url.hpp>

#include "core/embedded.hpp"
#include "core/strings.hpp"
#include "dsx/catalog/build_constants.hpp"
#include "dsx/catalog/registry_cdn.hpp"
#include "dsx/catalog/text_rules.hpp"

namespace dsx {

namespace {

// The compiled-in document with this build's constants in place of its @NAME@ placeholders.
std::string builtInDocument() {
  auto raw = embedded("catalog/runtime_image.json");
  std::string text(raw ? *raw : std::string_view());
  // The URL is derived from the same constant that fills the archive digest below, so the two
  // agree when validation compares them.
  replaceAll(text, "@RUNTIME_ARCHIVE_CDN_URL@", registryCDNBlobURL(build::kRuntimeArchiveDigest));
  replaceAll(text, "@RUNTIME_ARCHIVE_DIGEST@", build::kRuntimeArchiveDigest);
  replaceAll(text, "@RUNTIME_IMAGE_DIGEST@", build::kRuntimeImageDigest);
  replaceAll(text, "@RUNTIME_IMAGE_REPOSITORY@", build::kRuntimeImageRepository);
  replaceAll(text, "@RUNTIME_IMAGE_TAG@", build::kRuntimeImageTag);
  replaceAll(text, "@REGISTRY_HOST@", build::kRegistryHost);
  replaceAll(text, "@MAKER_NAMESPACE@", build::kMakerNamespace);
  replaceAll(text, "@MODELSCOPE_HOST@", build::kModelScopeHost);
  replaceAll(text, "@HUGGINGFACE_HOST@", build::kHuggingFaceHost);
  replaceAll(text, "@RUNTIME_REPOSITORY@", build::kRuntimeRepository);
  replaceAll(text, "@RUNTIME_MODELSCOPE_REVISION@", build::kRuntimeModelScopeRevision);
  replaceAll(text, "@RUNTIME_HUGGINGFACE_REVISION@", build::kRuntimeHuggingFaceRevision);
  return text;
}

// The path prefix of the pinned runtime repository on the hub at host; empty for other hosts.
std::string mirrorPrefix(std::string_view host) {
  // The hubs lay out their paths differently: this one has "/models/" before the repository. Hosts
  // are compared exactly, so one written in upper case gets an empty prefix and is refused as
  // unsupported.
  if (host == build::kModelScopeHost) {
    return "/models/" + std::string(build::kRuntimeRepository) + "/resolve/";
  }
  if (host == build::kHuggingFaceHost) {
    return "/" + std::string(build::kRuntimeRepository) + "/resolve/";
  }
  return {};
}

Status validateOCIImage(const RuntimeImageDescriptor& d) {
  if (!d.URL.empty() || !d.URLs.empty()) {
    return fail("OCI runtime image must not use an archive URL");
  }
  if (d.Image != releaseOCIImageReference()) {
    return fail("OCI runtime image reference does not match the release image");
  }
  std::string image = toLower(d.Image);
  // For an OCI image SHA256 holds the digest of the image reference, not of an archive. Both sides
  // are in lower case here, so the digest's letter case does not matter.
  if (!image.starts_with(std::string(build::kRegistryHost) + "/") ||
      !image.ends_with("@sha256:" + toLower(d.SHA256)) || hasLineBreakOrNUL(image)) {
    return fail("OCI runtime image must be pinned to its " + std::string(build::kRegistryHost) +
                " digest");
  }
  return {};
}

Status validateArchiveImage(const RuntimeImageDescriptor& d) {
  std::string_view source = trim(d.Source);
  if (!source.empty() && !equalFoldASCII(source, "archive")) {
    return fail("runtime image source is unsupported");
  }
  if (!d.Image.empty() && d.Image != releaseImageReference()) {
    return fail("runtime archive image reference does not match the release image");
  }
  if (!d.ImageID.empty() && !validRuntimeImageID(d.ImageID)) {
    return fail("runtime archive image ID is invalid");
  }
  if (!d.RuntimeImageSHA256.empty()) {
    if (d.Image.empty() || d.ImageID != "sha256:" + std::string(build::kRuntimeImageDigest) ||
        runtimeImageIdentitySHA256(d) != build::kRuntimeImageDigest) {
      return fail("runtime archive immutable image identity is invalid");
    }
  }
  if (auto st = requireRegistryCDNBlob("runtime image", d.URL, d.SHA256); !st) return st;
  for (const auto& mirror : d.URLs) {
    if (mirror == d.URL) continue;
    if (auto st = validateRuntimeImageMirror(mirror, d.Name); !st) return st;
  }
  return {};
}

}  // namespace

std::string releaseImageReference() {
  return std::string(build::kRegistryHost) + "/" + std::string(build::kMakerNamespace) + "/" +
         std::string(build::kRuntimeImageRepository) + ":" + std::string(build::kRuntimeImageTag);
}

std::string releaseOCIImageReference() {
  return std::string(build::kRegistryHost) + "/" + std::string(build::kMakerNamespace) + "/" +
         std::string(build::kRuntimeImageRepository) +
         "@sha256:" + std::string(build::kRuntimeImageDigest);
}

int64_t runtimeImageSize(const EnvLookup& env) {
  // A negative number is returned as it is, so a caller has to test for a value above 0, as
  // runtimeImageDescriptor does.
  auto v = parseDecimal(envTrimmed(env, "VELA_RUNTIME_IMAGE_SIZE"));
  return v ? *v : 0;
}

RuntimeImageDescriptor runtimeImageDescriptor(const EnvLookup& env) {
  RuntimeImageDescriptor d;
  if (auto v = json::parse(builtInDocument())) {
    // A partial decode keeps what it filled; validation refuses the rest.
    (void)json::fromJSON(*v, d, json::Mode::Lenient);
  }

  if (auto v = envTrimmed(env, "VELA_RUNTIME_IMAGE_NAME"); !v.empty()) d.Name = v;
  // Must come before the reference, ID and identity overrides: choosing "archive" clears those
  // three fields and would wipe values set earlier.
  if (auto v = envTrimmed(env, "VELA_RUNTIME_IMAGE_SOURCE"); !v.empty()) {
    if (equalFoldASCII(v, "archive")) {
      // An archive carries no registry identity unless the variables below give one again.
      d.Source = "archive";
      d.Image.clear();
      d.ImageID.clear();
      d.RuntimeImageSHA256.clear();
    } else {
      // Kept even when unsupported, so that validation can refuse it.
      d.Source = v;
    }
  }
  if (auto v = envTrimmed(env, "VELA_RUNTIME_IMAGE_REFERENCE"); !v.empty()) d.Image = v;
  if (auto v = envTrimmed(env, "VELA_RUNTIME_IMAGE_ID"); !v.empty()) d.ImageID = v;
  if (auto v = envTrimmed(env, "VELA_RUNTIME_IMAGE_IDENTITY_SHA256"); !v.empty()) {
    d.RuntimeImageSHA256 = v;
  }
  // Size and SHA256 are not reset with the URL. Another archive therefore needs its own values for
  // both, or the CDN check finds that the URL does not match the digest.
  if (auto v = envTrimmed(env, "VELA_RUNTIME_IMAGE_URL"); !v.empty()) {
    d.URL = v;
    d.URLs.clear();  // the built-in mirrors hold the built-in archive, not this one
  }
  if (int64_t size = runtimeImageSize(env); size > 0) d.Size = size;
  if (auto v = envTrimmed(env, "VELA_RUNTIME_IMAGE_SHA256"); !v.empty()) d.SHA256 = v;
  return d;
}

Status validateRuntimeImageDescriptor(const RuntimeImageDescriptor& d) {
  if (d.Name.empty() || !isPlainFileName(d.Name)) {
    return fail("runtime image release name is invalid");
  }
  if (d.Size <= 0 || d.SHA256.size() != 64) return fail("runtime image metadata is incomplete");
  if (!isHexText(d.SHA256)) return fail("runtime image SHA256 is invalid");
  return runtimeImageUsesOCI(d) ? validateOCIImage(d) : validateArchiveImage(d);
}

Status validateRuntimeImageMirror(std::string_view url, std::string_view name) {
  auto u = boost::urls::parse_uri(url);
  // With user info, port, query and fragment all refused, only the host and the path are left to
  // check.
  if (!u || u->scheme_id() != boost::urls::scheme::https || u->has_userinfo() || u->has_query() ||
      u->has_fragment() || u->has_port()) {
    return fail("runtime image mirror URL is invalid");
  }
  std::string prefix = mirrorPrefix(u->host_address());
  if (prefix.empty()) return fail("runtime image mirror provider is unsupported");
  std::string path = u->path();
  if (!path.starts_with(prefix)) return fail("runtime image mirror repository is invalid");
  // What follows the prefix must be exactly a revision and the file name. A branch such as "main"
  // fails the length of 40, and an extra folder gives three parts.
  auto parts = split(std::string_view(path).substr(prefix.size()), '/');
  if (parts.size() != 2 || parts[0].size() != 40 || parts[1] != name) {
    return fail("runtime image mirror must pin the release archive to an immutable revision");
  }
  if (!isHexText(parts[0])) return fail("runtime image mirror revision is invalid");
  return {};
}

bool validRuntimeImageID(std::string_view id) {
  id = trim(id);
  // 71 is the 7 characters of "sha256:" plus 64 digits. Testing the length first also keeps
  // substr(7) from throwing on a shorter text.
  return id.size() == 71 && toLower(id.substr(0, 7)) == "sha256:" && isHexText(id.substr(7));
}

std::string runtimeImageIdentitySHA256(const RuntimeImageDescriptor& d) {
  std::string_view v = trim(d.RuntimeImageSHA256);
  // Without a stated identity the archive's digest stands in, so a cache can still be bound to the
  // image.
  if (v.empty()) v = d.SHA256;
  // "sha256:AB12..." comes out as "ab12...", ready to compare with a bare digest.
  if (v.starts_with("sha256:")) v.remove_prefix(7);
  return toLower(v);
}

bool runtimeImageUsesOCI(const RuntimeImageDescriptor& d) {
  // An empty or unknown source is not OCI and goes to the archive checks, which accept the empty
  // one and refuse the unknown.
  return equalFoldASCII(trim(d.Source), "oci");
}

ArtifactFile runtimeImageArtifact(const RuntimeImageDescriptor& d) {
  return ArtifactFile{
      .Name = d.Name, .Size = d.Size, .SHA256 = d.SHA256, .URLs = d.URLs, .URL = d.URL};
}

}  // namespace dsx
