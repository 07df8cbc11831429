/*
 * Runs the descriptor endpoint behind a test server and compares what it sends with a full
 * expected document, with the blocks a cache release adds, and with the errors for broken
 * metadata. Two tests inject the environment and the manifest loader through descriptorHandler;
 * the other uses api::descriptor and sets real process variables. Key order is part of what is
 * checked, so documents are compared as encoded text or as key lists. The error test breaks
 * several pieces at once to show which one is reported.
 */
#include "dsx/api/descriptor_endpoint.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "dsx/catalog/build_constants.hpp"
#include "dsx/catalog/catalog_fixtures.hpp"
#include "dsx/catalog/registry_cdn.hpp"
#include "support/test_support.hpp"

namespace dsx {
namespace {

using testing::fakeEnv;
using testing::httpRequest;
using testing::TestServer;
using testing::validCacheEnv;
using testing::with;

// The whole default document, in its exact key order.
constexpr const char* kDefaultDocument = R"({
  "protocolVersion": "1.1",
  "minHostProtocolVersion": "1.0",
  "package": "com.hbxapp.vela38-27b-kestrelrun",
  "name": "Vela 3.8 27B KestrelRun",
  "model": {"name": "Vela 3.8 27B KestrelRun", "contextLength": 65000, "minContextLength": 65000,
            "maxContextLength": 262144, "safeReserveBytes": 2147483648, "maxConcurrency": 8,
            "networkDrivePath": "/AI 模型/Thor Vela 3.8 27B KestrelRun/", "reuseAcrossDevices": true},
  "supportedDevices": ["Thor", "T5000"],
  "capabilities": {"cancelDeployment": true, "customConcurrency": false, "customContextLength": true,
                   "deleteArtifacts": true, "modelResources": true, "modelSourceSelection": true,
                   "multiMachine": true, "networkDriveReuse": true, "ociRuntimePull": false,
                   "piAgentConfig": true, "prebuiltImages": true, "restartStopped": true,
                   "runtimeCache": true, "runtimeModelDownload": true, "selectiveProcessStop": true,
                   "stopExistingConfirmation": true, "unifiedProgress": true, "warmCache": false},
  "artifacts": {"runtime-image": {"name": "Vela 3.8 27B 预构建运行环境（不含模型权重）",
                                  "repository": "registry-cdn.hbxapp.net",
                                  "files": [{"name": "kestrelrun-vela38-thor-0.6.6.tar.gz",
                                             "size": 3943027058, "sha256": "@ARCHIVE@",
                                             "urls": ["@MS@", "@HF@", "@CDN@"], "url": "@CDN@"}]}},
  "runtimeImage": {"name": "kestrelrun-vela38-thor-0.6.6.tar.gz", "source": "archive",
                   "image": "registry.hbxapp.net/hbxapp/vela38-27b-kestrelrun:thor-0.6.6-cb2ebf0",
                   "imageId": "sha256:@IMAGE@", "runtimeImageSha256": "@IMAGE@", "url": "@CDN@",
                   "urls": ["@MS@", "@HF@", "@CDN@"], "size": 3943027058, "sha256": "@ARCHIVE@"},
  "modelSources": {
    "policy": "user-selected", "detection": "installation-ui",
    "regionProviders": {"default": "modelscope"},
    "integrity": "size-and-sha256", "cache": "device-persistent", "totalSize": 19923593085,
    "models": [
      {"role": "target", "name": "Vela3.8-27B-Uncensored-MLX-4bit", "destination": "/model",
       "fileCount": 9, "size": 16074773950,
       "providers": {"huggingface": {"repository": "hbxapp/Vela3.8-27B-Uncensored-MLX-4bit",
                                     "revision": "52564445b7a9edbe251e2c97de0280e45c4dcb52"},
                     "modelscope": {"repository": "hbxapp/Vela3.8-27B-Uncensored-MLX-4bit",
                                    "revision": "36c70ee3985c55142323f1dc377312099f4a4a4b"}}},
      {"role": "draft", "name": "Vela3.8-27B-DFlash2", "destination": "/draft",
       "fileCount": 2, "size": 3848819135,
       "providers": {"huggingface": {"repository": "hbxapp/Vela3.8-27B-DFlash2",
                                     "revision": "cf1587def397925e97ab5e6d3d0eec7a3c3ccc66"},
                     "modelscope": {"repository": "hbxapp/Vela3.8-27B-DFlash2",
                                    "revision": "583886cdc0101d918eda8cb85e7616964da2f8a0"}}}]},
  "modes": [{"id": "custom", "title": "运行参数", "maxNumSeqs": 8,
             "description": "默认 65K，最多可以设置为 265K。",
             "pros": ["默认使用 134 已验证的参数", "可切换单路长上下文"],
             "cons": ["长上下文请求仍受 KV Cache 总容量限制"], "image": ""}],
  "parameters": [
    {"id": "contextLength", "label": "上下文长度", "type": "integer", "unit": "tokens",
     "default": 65000, "min": 65000, "max": 262144, "step": 1, "fixed": false,
     "description": "上下文范围：65K～265K。265K 档对应实际 262144 tokens。"},
    {"id": "modelProvider", "label": "模型下载源", "type": "select", "default": "modelscope",
     "fixed": false, "description": "从固定 revision 下载，按文件大小和 SHA-256 校验后传输到算力舱。",
     "options": [{"value": "modelscope", "label": "ModelScope"},
                 {"value": "huggingface", "label": "Hugging Face"}]}]
})";

// Fills the placeholders of the document, then parses and encodes it again. That drops the layout
// whitespace of the literal but keeps its key order, so the result can be compared with the
// response as plain text. The final newline is part of the expected body.
std::string expectedDefaultBody() {
  std::string text = kDefaultDocument;
  const std::string archive(build::kRuntimeArchiveDigest);
  // Digests and revisions come from the build constants, so the expected document follows them
  // when they change. The file name, its size and the model revisions are written out and must be
  // updated by hand.
  const std::vector<std::pair<std::string, std::string>> fill = {
      {"@ARCHIVE@", archive},
      {"@IMAGE@", std::string(build::kRuntimeImageDigest)},
      {"@CDN@", registryCDNBlobURL(archive)},
      {"@MS@", "https://www.modelscope.cn/models/hbxapp/Vela3.8-27B-KestrelRun-Runtime/resolve/" +
                   std::string(build::kRuntimeModelScopeRevision) +
                   "/kestrelrun-vela38-thor-0.6.6.tar.gz"},
      {"@HF@", "https://huggingface.co/hbxapp/Vela3.8-27B-KestrelRun-Runtime/resolve/" +
                   std::string(build::kRuntimeHuggingFaceRevision) +
                   "/kestrelrun-vela38-thor-0.6.6.tar.gz"},
  };
  for (const auto& [from, to] : fill) {
    // A placeholder can occur more than once: "@CDN@" stands in four places. The search resumes at
    // the start of the inserted text, so a replacement must not contain its own placeholder or the
    // loop would not end.
    for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos))
      text.replace(pos, from.size(), to);
  }
  // The parse result is used unchecked, so the literal above must stay valid JSON after the
  // filling.
  return json::encode(*json::parse(text)) + "\n";
}

// With an empty environment there is no cache release: the document has no runtimeCache block and
// warmCache is false.
TEST(DescriptorEndpoint, DefaultDocument) {
  TestServer server(
      api::descriptorHandler({.env = fakeEnv({}), .loadManifest = loadRuntimeModelManifest}));
  // The query string must not change the answer.
  auto res = httpRequest("GET", server.url("/api/v1/descriptor?ignored=1"));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers["content-type"], "application/json; charset=utf-8");
  // An exact text comparison: a moved key, added whitespace or a lost newline fails it even if the
  // JSON means the same.
  EXPECT_EQ(res.body, expectedDefaultBody());
}

// This handler takes no injected sources, so the release has to be placed in the environment of
// the test process itself.
TEST(DescriptorEndpoint, CacheReleaseFromTheProcessEnvironment) {
  // The holders are kept in a vector so that they outlive the loop, since the variables are needed
  // when the request is answered. The vector is declared before the server and is therefore
  // destroyed after it.
  std::vector<std::unique_ptr<testing::ScopedEnv>> env;
  for (const auto& [name, value] : validCacheEnv())
    env.push_back(std::make_unique<testing::ScopedEnv>(name.c_str(), value.c_str()));
  // Values inherited from the shell for these two names would disturb the test: one disables the
  // cache release, the other replaces the image URL, which gives a 500 if it is off the CDN.
  env.push_back(std::make_unique<testing::ScopedEnv>("VELA_DISABLE_RUNTIME_CACHE", nullptr));
  env.push_back(std::make_unique<testing::ScopedEnv>("VELA_RUNTIME_IMAGE_URL", nullptr));

  TestServer server(api::descriptor);
  // Another method, another path and a request body: the handler itself looks at none of them and
  // still returns the descriptor.
  auto res = httpRequest("POST", server.url("/api/catalog"), R"({"body":"ignored"})");
  ASSERT_EQ(res.status, 200) << res.body;
  auto doc = json::parse(res.body);
  ASSERT_TRUE(doc);
  const std::string cdn = registryCDNBlobURL(testing::kCacheArchiveSHA256);
  // The same flag is false in the default document; the valid release turns it on.
  EXPECT_EQ((*doc)["capabilities"]["warmCache"], true);
  // Encoding the block checks its key order and value types too: the size is text in the
  // environment but must come out as a number.
  EXPECT_EQ(json::encode((*doc)["runtimeCache"]),
            R"({"name":"vela38-cuda-cache.tar.zst","url":")" + cdn +
                R"(","size":123456789,"sha256":")" + testing::kCacheArchiveSHA256 +
                R"(","fingerprint":")" + testing::kValidCacheFingerprint +
                R"(","runtimeImageSha256":")" + std::string(build::kRuntimeImageDigest) +
                R"(","layoutVersion":1})");
  // The release is listed a second time as a downloadable artifact. Its address must be the one in
  // the runtimeCache block, so both expectations use the same cdn string.
  EXPECT_EQ(json::encode((*doc)["artifacts"]["runtime-cache"]),
            R"({"name":"Vela 3.8 27B 预热 CUDA 缓存","repository":"registry-cdn.hbxapp.net",)"
            R"("files":[{"name":"vela38-cuda-cache.tar.zst","size":123456789,"sha256":")" +
                std::string(testing::kCacheArchiveSHA256) + R"(","url":")" + cdn + R"("}]})");
  // The cache entry is added beside the image entry and does not replace it.
  EXPECT_TRUE((*doc)["artifacts"].contains("runtime-image"));
  // The runtime cache sits between the image and the model sources.
  std::vector<std::string> keys;
  // Iteration follows the order of the keys in the response, which is what the comparison below
  // relies on.
  for (const auto& [k, v] : doc->items())
    keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"protocolVersion", "minHostProtocolVersion", "package",
                                            "name", "model", "supportedDevices", "capabilities",
                                            "artifacts", "runtimeImage", "runtimeCache",
                                            "modelSources", "modes", "parameters"}));
}

// A cache release whose profile asks for another quantization, correctly fingerprinted.
testing::EnvMap incompatibleCacheEnv() {
  // The change is made on the JSON and the fingerprint is then computed again. With the old
  // fingerprint the release would be wrong in two ways, and the test could not tell which check
  // refused it.
  json::Value profile = *json::parse(testing::kValidCacheProfile);
  profile["quantization"] = "fp8";
  runtimeCacheProfile p;
  // The fingerprint is computed from this struct while the environment carries the JSON, so both
  // must hold the same profile.
  EXPECT_TRUE(json::fromJSON(profile, p, json::Mode::Strict));
  return with(validCacheEnv(),
              {{"VELA_RUNTIME_CACHE_PROFILE", json::encode(profile)},
               {"VELA_RUNTIME_CACHE_FINGERPRINT", *runtimeCacheProfileFingerprint(p)}});
}

// The pieces are checked in the order image, cache, manifest, and the first fault is the one
// reported. The first case has all three broken and expects the image error; the second has a good
// image and expects the cache error.
TEST(DescriptorEndpoint, InvalidPiecesAnswer500InOrder) {
  const auto incompatible = incompatibleCacheEnv();
  // An empty object parses as JSON but fails the metadata check. The endpoint puts its own prefix
  // before that message, which is why the expected text says the same thing twice.
  auto brokenManifest = [] { return decodeRuntimeModelManifest("{}"); };
  struct Case {
    const char* name;
    testing::EnvMap env;
    bool manifestBroken;
    // The full message, or only its beginning when it ends with a colon and a space.
    std::string want;
  };
  const std::vector<Case> cases = {
      {"image URL off the CDN, checked before the rest",
       with(incompatible, {{"VELA_RUNTIME_IMAGE_URL", "https://example.com/image.tar.gz"}}), true,
       "runtime image metadata is invalid: runtime image must use the registry.hbxapp.net CDN"},
      {"incompatible cache profile, checked before the manifest", incompatible, true,
       "runtime cache metadata is invalid: runtime cache profile is incompatible with the Vela "
       "runtime"},
      {"undecodable cache profile",
       {{"VELA_RUNTIME_CACHE_PROFILE", "{"}},
       false,
       "runtime cache metadata is invalid: decode VELA_RUNTIME_CACHE_PROFILE: "},
      {"broken manifest",
       {},
       true,
       "model manifest metadata is invalid: model manifest metadata is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DescriptorSources sources{.env = fakeEnv(c.env), .loadManifest = loadRuntimeModelManifest};
    // Replaces just the loader; the environment of the case stays in place, so both faults can be
    // present together.
    if (c.manifestBroken) sources.loadManifest = brokenManifest;
    TestServer server(api::descriptorHandler(sources));
    auto res = httpRequest("GET", server.url("/api/v1/descriptor"));
    EXPECT_EQ(res.status, 500);
    auto body = json::parse(res.body);
    ASSERT_TRUE(body) << res.body;
    // The error is the sole key, so no part of the descriptor is sent along with a failure.
    ASSERT_EQ(body->size(), 1u);
    const std::string got = (*body)["error"].get<std::string>();
    // What follows such a prefix comes from the JSON decoder and is left open; the other messages
    // must match in full.
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.want)) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

}  // namespace
}  // namespace dsx
