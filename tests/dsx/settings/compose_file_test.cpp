/*
 * Checks the Docker Compose text that composeForSettings writes and the errors it returns when it
 * refuses its input. Apart from one direct call, the tests go through the helper compose, which
 * fills in the mode and the older-form flag and wraps a map as the environment, so each test names
 * just the values it varies. One test pins the whole text. The others search it for fragments or
 * load it with yaml-cpp: the raw text shows the quoting, the parsed tree shows what a YAML reader
 * gets from it.
 */
#include "dsx/settings/compose_file.hpp"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "dsx/catalog/catalog_fixtures.hpp"

namespace dsx {
namespace {

using testing::fakeEnv;

const config::DeploymentMode kCustom("custom");

// Puts the provider and the environment last and defaults both to empty, unlike the argument order
// of composeForSettings. An empty provider is accepted; the first test shows that it gives the
// same text as modelscope.
Result<std::string> compose(int64_t k, int64_t l, std::string_view ip, std::string_view root,
                            const testing::EnvMap& env = {}, std::string_view provider = "") {
  return composeForSettings(k, l, provider, kCustom, ip, false, root, fakeEnv(env));
}

// The compose file's command list, and the item after a flag.
std::string commandArgument(const YAML::Node& vela, const std::string& flag) {
  const YAML::Node command = vela["command"];
  // Writing the bound as i + 1 < size() keeps the read of the following item inside the list, and
  // an empty list cannot wrap an unsigned size() - 1. A flag in last place has no argument and
  // counts as missing.
  for (size_t i = 0; i + 1 < command.size(); ++i) {
    if (command[i].as<std::string>() == flag) return command[i + 1].as<std::string>();
  }
  // ASSERT macros need a function returning void, so a missing flag is recorded as a non-fatal
  // failure and the caller compares against an empty string.
  ADD_FAILURE() << "no " << flag;
  return {};
}

TEST(ComposeFile, WritesTheTemplateForTheSettings) {
  auto got = compose(8, 65000, "192.168.1.20", "/data/models");
  ASSERT_TRUE(got) << got.error().text();
  // The raw string needs its yaml delimiter because the health check line contains a closing
  // parenthesis followed by a quote, which would end a plain raw string early. The comparison
  // covers each space and the final newline, so a change to the template has to be made here too.
  EXPECT_EQ(*got, R"yaml(services:
  vela:
    image: registry.hbxapp.net/hbxapp/vela38-27b-kestrelrun:thor-0.6.6-cb2ebf0
    pull_policy: missing
    restart: unless-stopped
    network_mode: host
    ipc: host
    gpus: all
    init: true
    logging:
      driver: local
      options:
        max-size: 200m
        max-file: "5"
    healthcheck:
      test:
        - CMD-SHELL
        - >-
          python3 -c "import json,urllib.request; response=json.load(urllib.request.urlopen('http://192.168.1.20:8005/v1/models', timeout=3)); raise SystemExit(0 if response.get('data') else 1)"
      interval: 10s
      timeout: 5s
      retries: 120
      start_period: 15m
    volumes:
      - ${HBX_AGENT_CACHE_DIR}/cold-781bc3b4531848ebad373bd0f14ccb51b5fd88fe299c643b5b710641541e3a23-65000-8/cache:/root/.cache
      - "/data/models/target:/models/uncensored:ro"
      - "/data/models/draft:/models/dflash2:ro"
    environment:
      HF_HUB_OFFLINE: "1"
      TORCH_CUDA_ARCH_LIST: "11.0"
    command:
      - serve
      - /models/uncensored
      - --backend
      - cuda
      - --drafter
      - /models/dflash2
      - --name
      - vela-3.8-27b-uncensored
      - --host
      - "192.168.1.20"
      - --port
      - "8005"
      - --context
      - "65000"
      - --parallel
      - "8"
      - --no-thinking
      - --prefill-fp8
      - --no-update-check
)yaml");

  // The mode and the older-form flag change nothing; the IP and root are trimmed.
  auto older = composeForSettings(8, 65000, "modelscope", config::DeploymentMode("single-stream"),
                                  " 192.168.1.20\n", true, " /data/models\t", fakeEnv({}));
  ASSERT_TRUE(older) << older.error().text();
  // Comparing the two full texts also shows that naming modelscope as the provider leaves no trace
  // in the file.
  EXPECT_EQ(*older, *got);
}

// Uses the longest context length, 262144, which is accepted with concurrency 1 alone. Both
// numbers come back at the end of the cold cache folder, context length first: "-262144-1".
TEST(ComposeFile, ParsesAsYAML) {
  auto got = compose(1, 262144, "10.0.0.7", "/data/models");
  ASSERT_TRUE(got) << got.error().text();
  // A yaml-cpp node shares ownership of its document's memory, so vela stays usable after the
  // temporary root node is gone.
  const YAML::Node vela = YAML::Load(*got)["services"]["vela"];
  EXPECT_EQ(vela["image"].as<std::string>(),
            "registry.hbxapp.net/hbxapp/vela38-27b-kestrelrun:thor-0.6.6-cb2ebf0");
  EXPECT_EQ(vela["network_mode"].as<std::string>(), "host");
  const YAML::Node volumes = vela["volumes"];
  // Fatal on purpose, since the lines below index the list.
  ASSERT_EQ(volumes.size(), 3u);
  EXPECT_EQ(volumes[0].as<std::string>(),
            "${HBX_AGENT_CACHE_DIR}/cold-781bc3b4531848ebad373bd0f14ccb51b5fd88fe299c643b5b7106415"
            "41e3a23-262144-1/cache:/root/.cache");
  EXPECT_EQ(volumes[1].as<std::string>(), "/data/models/target:/models/uncensored:ro");
  EXPECT_EQ(volumes[2].as<std::string>(), "/data/models/draft:/models/dflash2:ro");
  EXPECT_EQ(commandArgument(vela, "--host"), "10.0.0.7");
  EXPECT_EQ(commandArgument(vela, "--port"), "8005");
  EXPECT_EQ(commandArgument(vela, "--context"), "262144");
  EXPECT_EQ(commandArgument(vela, "--parallel"), "1");
  // Item 0 of the test is CMD-SHELL and item 1 the folded command text, so the URL is looked for
  // inside that one string.
  EXPECT_NE(vela["healthcheck"]["test"][1].as<std::string>().find(
                "urlopen('http://10.0.0.7:8005/v1/models', timeout=3)"),
            std::string::npos);
}

// The colons of an IPv6 address would run into the port in a URL, so the address is bracketed
// there, while --host gets it bare.
TEST(ComposeFile, BracketsIPv6OnlyInTheHealthURL) {
  auto got = compose(8, 65000, "fe80::1", "/data/models");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_NE(got->find("'http://[fe80::1]:8005/v1/models'"), std::string::npos);
  // The quotes are part of the expected text: the address is written as a double-quoted YAML
  // string.
  EXPECT_NE(got->find("      - --host\n      - \"fe80::1\"\n"), std::string::npos);
  // The first and the last match being at the same position proves that there is a single one.
  EXPECT_EQ(got->find("[fe80::1]"), got->rfind("[fe80::1]"));  // once, in the URL
  EXPECT_EQ(commandArgument(YAML::Load(*got)["services"]["vela"], "--host"), "fe80::1");
}

// The root goes into a double-quoted YAML string, so quotes, backslashes and tabs have to be
// escaped in the text and come back unchanged when it is parsed. Each case checks both sides.
TEST(ComposeFile, QuotesTheStorageRoot) {
  struct Case {
    std::string root;
    std::string line;    // the target volume as written
    std::string target;  // the same as YAML reads it
  };
  // A trailing slash is kept, so "/data/models/" gives "/data/models//target". In the tab case the
  // line is a raw string holding a backslash and a t, while the root and the target hold a real
  // tab. Non-ASCII letters are written as they are.
  const std::vector<Case> cases = {
      {"/data/models/", R"(      - "/data/models//target:/models/uncensored:ro")",
       "/data/models//target:/models/uncensored:ro"},
      {R"(/data/my"models)", R"(      - "/data/my\"models/target:/models/uncensored:ro")",
       R"(/data/my"models/target:/models/uncensored:ro)"},
      {R"(/data/back\slash)", R"(      - "/data/back\\slash/target:/models/uncensored:ro")",
       R"(/data/back\slash/target:/models/uncensored:ro)"},
      {"/data/a\tb", R"(      - "/data/a\tb/target:/models/uncensored:ro")",
       "/data/a\tb/target:/models/uncensored:ro"},
      {"/AI 模型", R"(      - "/AI 模型/target:/models/uncensored:ro")",
       "/AI 模型/target:/models/uncensored:ro"},
  };
  for (const auto& c : cases) {
    auto got = compose(8, 65000, "192.168.1.20", c.root);
    ASSERT_TRUE(got) << c.root << ": " << got.error().text();
    // The added newline makes the match run to the end of the line, so nothing may follow the
    // closing quote.
    EXPECT_NE(got->find(c.line + "\n"), std::string::npos) << *got;
    const YAML::Node volumes = YAML::Load(*got)["services"]["vela"]["volumes"];
    // Index 1 is the target volume; the cache mount comes before it and the draft after it.
    EXPECT_EQ(volumes[1].as<std::string>(), c.target) << c.root;
  }
}

// A warm cache is mounted by its fingerprint when it fits the settings. The same environment with
// concurrency 4 instead of 8 is no error: the file falls back to a cold folder whose name ends in
// "65000-4".
TEST(ComposeFile, UsesAMatchingWarmCache) {
  auto warm = compose(8, 65000, "192.168.1.20", "/data/models", testing::validCacheEnv());
  ASSERT_TRUE(warm) << warm.error().text();
  EXPECT_NE(warm->find(std::string("${HBX_AGENT_CACHE_DIR}/") + testing::kValidCacheFingerprint +
                       "/cache:/root/.cache\n"),
            std::string::npos);
  auto other = compose(4, 65000, "192.168.1.20", "/data/models", testing::validCacheEnv());
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_NE(other->find("/cold-781bc3b4531848ebad373bd0f14ccb51b5fd88fe299c643b5b710641541e3a23-"
                        "65000-4/cache:"),
            std::string::npos);
}

// Rows with several faults fix the order of the checks: concurrency, context length, provider,
// storage root, then IP address. "K first", for instance, is wrong in all five and must report the
// concurrency. Moving a check changes which message the user sees.
TEST(ComposeFile, RefusesInOrder) {
  const std::string root = "/data/models";
  const std::string ip = "192.168.1.20";
  struct Case {
    const char* name;
    int64_t k, l;
    std::string ip, root, provider;
    testing::EnvMap env;
    std::string want;
  };
  const std::string k = "concurrency must be between 1 and 8";
  const std::string l = "context length must be between 65000 and 262144 tokens";
  const std::string single = "context length above 65536 tokens requires concurrency 1";
  const std::string badRoot = "device returned an invalid artifact storage root";
  const std::string badIP = "device returned an invalid LAN IP address";
  // A root with a line break is refused rather than escaped, unlike the tab in the quoting test.
  // The NUL case passes the length 7 (five characters, the NUL and the x), because a std::string
  // built from the bare literal would stop at the NUL.
  const std::vector<Case> cases = {
      {"K 0", 0, 65000, ip, root, "", {}, k},
      {"K 9", 9, 65000, ip, root, "", {}, k},
      {"K first", 9, 1, "x", "", "github", {}, k},
      {"L below", 8, 64999, ip, root, "", {}, l},
      {"L above", 1, 262145, ip, root, "", {}, l},
      {"L before provider", 1, 1, ip, root, "github", {}, l},
      {"K 2 above 65536", 2, 70000, ip, root, "", {}, single},
      {"provider",
       8,
       65000,
       "x",
       "",
       "github",
       {},
       "modelProvider must be huggingface or modelscope"},
      {"blank root", 8, 65000, "x", "  ", "", {}, badRoot},
      {"relative root", 8, 65000, ip, "data/models", "", {}, badRoot},
      {"root with LF", 8, 65000, ip, "/data\nimage: evil", "", {}, badRoot},
      {"root with CR", 8, 65000, ip, "/da\rta", "", {}, badRoot},
      {"root with NUL", 8, 65000, ip, std::string("/data\0x", 7), "", {}, badRoot},
      {"blank IP", 8, 65000, " ", root, "", {}, badIP},
      {"host name", 8, 65000, "pod.local", root, "", {}, badIP},
      {"IPv4 out of range", 8, 65000, "192.168.1.300", root, "", {}, badIP},
      {"IP with port", 8, 65000, "192.168.1.20:8005", root, "", {}, badIP},
      {"IPv6 in brackets", 8, 65000, "[fe80::1]", root, "", {}, badIP},
      {"IPv6 with zone", 8, 65000, "fe80::1%eth0", root, "", {}, badIP},
      {"zone carrying shell", 8, 65000, "fe80::1%x'\"; reboot #", root, "", {}, badIP},
      {"image",
       8,
       65000,
       ip,
       root,
       "",
       {{"VELA_RUNTIME_IMAGE_REFERENCE", "docker.io/x/y:1"}},
       "runtime image metadata is invalid: runtime archive image reference does not match the "
       "release image"},
      {"cache release", 8, 65000, ip, root, "",
       testing::with(testing::validCacheEnv(), {{"VELA_RUNTIME_CACHE_URL", "https://x.example/c"}}),
       "runtime cache must use the registry.hbxapp.net CDN"},
  };
  for (const auto& c : cases) {
    auto got = compose(c.k, c.l, c.ip, c.root, c.env, c.provider);
    // Fatal, because error() is read next and a successful result has none.
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), c.want) << c.name;
  }

  // The table compares the outer message; here the error is followed one step down to the one it
  // wraps.
  auto image = compose(8, 65000, ip, root, {{"VELA_RUNTIME_IMAGE_SHA256", "zz"}});
  ASSERT_FALSE(image);
  ASSERT_NE(image.error().cause(), nullptr);  // the descriptor's own fault stays reachable
  EXPECT_EQ(image.error().cause()->text(), "runtime image metadata is incomplete");
}

}  // namespace
}  // namespace dsx
