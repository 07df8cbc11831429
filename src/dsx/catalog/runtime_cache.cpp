#include "dsx/catalog/runtime_cache.hpp"

#include <openssl/evp.h>

#include "core/embedded.hpp"
#include "core/strings.hpp"
#include "dsx/catalog/build_constants.hpp"
#include "dsx/catalog/registry_cdn.hpp"
#include "dsx/catalog/text_rules.hpp"
#include "dsx/config/limits.hpp"

namespace dsx {

namespace {

// The manifest's "profile" key, read beside the descriptor keys at its top level.
struct ProfileHolder {
  runtimeCacheProfile Profile;
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("profile", &ProfileHolder::Profile));
  }
};

// A bare digest of 64 digits in either case; a "sha256:" prefix makes it too long and is refused.
bool isDigest(std::string_view s) {
  return s.size() == 64 && isHexText(s);
}

// One filled field is enough. A half-described release is therefore kept and refused by validation
// with a reason, not silently treated as no release.
bool describesRelease(const RuntimeCacheDescriptor& d) {
  return !d.Name.empty() || !d.URL.empty() || d.Size != 0 || !d.SHA256.empty() ||
         !d.Fingerprint.empty() || !d.RuntimeImageSHA256.empty() || d.LayoutVersion != 0;
}

// The settings this system runs the model with, apart from layout and image identity.
bool compatibleWithRuntime(const runtimeCacheProfile& p) {
  // Strings must match exactly, letter case included. Only two settings have room: the context
  // length may be 65000 to 262144 and the sequence count 1 to 8, bounds included.
  return p.Hardware == "nvidia-thor-sm110" && p.KestrelRunCommit == build::kKestrelRunCommit &&
         p.CUDAStackVersion == "26.07" && p.Quantization == "mlx-4bit" &&
         p.LinearBackend == "cuda" && p.MaxModelLen >= config::kMinContextLength &&
         p.MaxModelLen <= config::kMaxContextLength && p.MaxNumBatchedTokens == 16384 &&
         p.MaxNumSeqs >= 1 && p.MaxNumSeqs <= config::kMaxConcurrency &&
         p.SpeculativeMethod == "dflash" && p.NumSpeculativeTokens == 15 &&
         p.RopeMode == "checkpoint-default" && !p.EnforceEager && !p.FlashInferAutotune;
}

Result<std::string> sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr) != 1) {
    return fail("sha256: digest failed");
  }
  // The buffer has room for the largest digest, but SHA-256 sets n to 32, so only those bytes are
  // encoded and the result has 64 characters.
  return hexLower(std::string_view(reinterpret_cast<const char*>(md), n));
}

}  // namespace

Result<std::optional<runtimeCacheRelease>> loadRuntimeCacheRelease(std::string_view manifest,
                                                                   const EnvLookup& env) {
  // Tested before any parsing, so an unreadable manifest cannot fail a load that is switched off.
  // Only "1" counts; "true" leaves the cache on.
  if (envTrimmed(env, "VELA_DISABLE_RUNTIME_CACHE") == "1") return std::nullopt;

  runtimeCacheRelease r;
  ProfileHolder holder;
  auto doc = json::parse(manifest);
  if (!doc) return fail(Error::wrap("decode embedded runtime cache manifest: ", doc.error()));
  if (auto st = json::fromJSON(*doc, r.Descriptor, json::Mode::Lenient); !st) {
    return fail(Error::wrap("decode embedded runtime cache manifest: ", st.error()));
  }
  if (auto st = json::fromJSON(*doc, holder, json::Mode::Lenient); !st) {
    return fail(Error::wrap("decode embedded runtime cache manifest: ", st.error()));
  }
  r.Profile = std::move(holder.Profile);

  // d refers into r, so the overrides below change the release that is returned. Each one works on
  // its own, and an empty variable keeps the manifest's value.
  RuntimeCacheDescriptor& d = r.Descriptor;
  if (auto v = envTrimmed(env, "VELA_RUNTIME_CACHE_NAME"); !v.empty()) d.Name = v;
  if (auto v = envTrimmed(env, "VELA_RUNTIME_CACHE_URL"); !v.empty()) d.URL = v;
  // Unreadable, zero and negative sizes are ignored, so "0" cannot clear the manifest's size.
  if (auto v = parseDecimal(envTrimmed(env, "VELA_RUNTIME_CACHE_SIZE")); v && *v > 0) d.Size = *v;
  if (auto v = envTrimmed(env, "VELA_RUNTIME_CACHE_SHA256"); !v.empty()) d.SHA256 = v;
  if (auto v = envTrimmed(env, "VELA_RUNTIME_CACHE_FINGERPRINT"); !v.empty()) d.Fingerprint = v;
  if (auto v = envTrimmed(env, "VELA_RUNTIME_CACHE_RUNTIME_IMAGE_SHA256"); !v.empty()) {
    d.RuntimeImageSHA256 = v;
  }
  if (auto v = parseDecimal(envTrimmed(env, "VELA_RUNTIME_CACHE_LAYOUT_VERSION")); v && *v > 0) {
    d.LayoutVersion = *v;
  }
  // Malformed JSON here fails the whole load, unlike a malformed size or layout version, which is
  // skipped. That holds even when nothing else describes a release.
  if (auto v = envTrimmed(env, "VELA_RUNTIME_CACHE_PROFILE"); !v.empty()) {
    // Keys the variable names replace the manifest's; the others keep their values.
    auto profile = json::parse(v);
    if (!profile) return fail(Error::wrap("decode VELA_RUNTIME_CACHE_PROFILE: ", profile.error()));
    if (auto st = json::fromJSON(*profile, r.Profile, json::Mode::Lenient); !st) {
      return fail(Error::wrap("decode VELA_RUNTIME_CACHE_PROFILE: ", st.error()));
    }
  }
  // A profile alone describes no archive to download.
  if (!describesRelease(d)) return std::nullopt;
  return r;
}

Result<std::optional<runtimeCacheRelease>> loadRuntimeCacheRelease(const EnvLookup& env) {
  auto text = embedded("catalog/runtime_cache.json");
  return loadRuntimeCacheRelease(text ? *text : std::string_view(), env);
}

Status validateRuntimeCacheDescriptor(const RuntimeCacheDescriptor& c,
                                      const RuntimeImageDescriptor& image) {
  if (c.Name.empty() || !isPlainFileName(c.Name)) {
    return fail("runtime cache archive name is invalid");
  }
  if (c.Size <= 0 || c.SHA256.size() != 64) return fail("runtime cache metadata is incomplete");
  if (!isHexText(c.SHA256)) return fail("runtime cache SHA256 is invalid");
  if (!isDigest(c.Fingerprint)) return fail("runtime cache fingerprint is invalid");
  if (c.LayoutVersion != 1) return fail("runtime cache layout version is unsupported");
  if (!isDigest(c.RuntimeImageSHA256)) return fail("runtime cache image SHA256 is invalid");
  if (!equalFoldASCII(c.RuntimeImageSHA256, runtimeImageIdentitySHA256(image))) {
    return fail("runtime cache does not match the runtime image");
  }
  return requireRegistryCDNBlob("runtime cache", c.URL, c.SHA256);
}

Status validateRuntimeCacheRelease(const runtimeCacheRelease& r,
                                   const RuntimeImageDescriptor& image) {
  const RuntimeCacheDescriptor& d = r.Descriptor;
  const runtimeCacheProfile& p = r.Profile;
  // Goes first because the profile is compared with the descriptor below: from here on the
  // descriptor's image digest is known to match the image and its layout version to be 1.
  if (auto st = validateRuntimeCacheDescriptor(d, image); !st) return st;
  auto fingerprint = runtimeCacheProfileFingerprint(p);
  if (!fingerprint) return fail(Error::wrap("encode runtime cache profile: ", fingerprint.error()));
  // Changing MaxNumSeqs from 4 to 8, for example, gives another hash and fails here unless the
  // fingerprint is replaced too.
  if (!equalFoldASCII(*fingerprint, d.Fingerprint)) {
    return fail("runtime cache fingerprint does not match its profile");
  }
  if (p.LayoutVersion != d.LayoutVersion || p.LayoutVersion != 1) {
    return fail("runtime cache profile layout version is unsupported");
  }
  if (!equalFoldASCII(p.RuntimeImageSHA256, d.RuntimeImageSHA256)) {
    return fail("runtime cache profile does not match the runtime image");
  }
  // A matching fingerprint only proves that profile and descriptor belong together, so the
  // settings themselves still have to be checked.
  if (!compatibleWithRuntime(p)) {
    return fail("runtime cache profile is incompatible with the Vela runtime");
  }
  return {};
}

Result<std::string> runtimeCacheProfileFingerprint(const runtimeCacheProfile& p) {
  // The key order is part of the format: releases ship a fingerprint computed the same way.
  json::Value v = json::Value::object();
  v["enforceEager"] = p.EnforceEager;
  v["flashinferAutotune"] = p.FlashInferAutotune;
  v["cudaStackVersion"] = p.CUDAStackVersion;
  v["hardware"] = p.Hardware;
  v["layoutVersion"] = p.LayoutVersion;
  v["linearBackend"] = p.LinearBackend;
  v["maxModelLen"] = p.MaxModelLen;
  v["maxNumBatchedTokens"] = p.MaxNumBatchedTokens;
  v["maxNumSeqs"] = p.MaxNumSeqs;
  v["numSpeculativeTokens"] = p.NumSpeculativeTokens;
  v["quantization"] = p.Quantization;
  v["ropeMode"] = p.RopeMode;
  // Hashed as spelled: the same digest in another letter case gives another fingerprint, although
  // the image comparison ignores case.
  v["runtimeImageSha256"] = p.RuntimeImageSHA256;
  v["speculativeMethod"] = p.SpeculativeMethod;
  v["kestrelrunCommit"] = p.KestrelRunCommit;
  return sha256Hex(json::encode(v));
}

}  // namespace dsx
