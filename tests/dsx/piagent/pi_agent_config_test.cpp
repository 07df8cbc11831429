/*
 * Checks the model configuration built from a deployment record and the copy of it stored under
 * the data directory. Most tests take a record from one helper, change the field in question and
 * either inspect the JSON document or write it and read the file back. The writer is expected to
 * check the record first, then make the folder, and put the file in place by a rename. Both
 * failures and successes are therefore followed by a look for leftover temporary files.
 */
#include "dsx/piagent/pi_agent_config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/test_support.hpp"

namespace dsx {
namespace {

namespace fs = std::filesystem;

DeploymentRecord finishedRecord(std::string id, int contextLength) {
  DeploymentRecord r;
  r.ID = std::move(id);
  r.APIURL = "http://192.168.50.21:8005/v1";
  r.APIKey = "pebble";
  r.ContextLength = contextLength;
  return r;
}

// Binary mode keeps line ends as stored, so the comparison is byte for byte. A file that cannot be
// opened reads as empty text.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Leftover temporary files of the writer in dir.
std::vector<std::string> temporaries(const fs::path& dir) {
  std::vector<std::string> names;
  // A missing folder means no leftovers; without this line the iterator would throw.
  if (!fs::exists(dir)) return names;
  for (const auto& e : fs::directory_iterator(dir)) {
    auto name = e.path().filename().string();
    // This prefix has to match the one the writer uses: with another, the list would be empty
    // whatever was left behind.
    if (name.starts_with(".models-")) names.push_back(name);
  }
  return names;
}

TEST(PiAgentConfig, StoredCopyIsTheDocumentIndentedByTwoWithAFinalLineFeedAndOwnerOnly) {
  testing::TempDir data;
  ASSERT_TRUE(persistPiAgentConfig(data.path(), finishedRecord("d1", 131072)));

  fs::path file = fs::path(data.path()) / "pi-agent" / "d1-models.json";
  // The text is compared exactly, so key order, indentation and the line feed before the closing
  // delimiter all count. A new field in the document has to be added here in its sorted place.
  EXPECT_EQ(readFile(file), R"({
  "providers": {
    "vela-3-8-27b": {
      "api": "openai-completions",
      "apiKey": "pebble",
      "baseUrl": "http://192.168.50.21:8005/v1",
      "compat": {
        "maxTokensField": "max_tokens",
        "supportsDeveloperRole": false,
        "supportsReasoningEffort": true,
        "supportsStore": false
      },
      "models": [
        {
          "contextWindow": 131072,
          "cost": {
            "cacheRead": 0,
            "cacheWrite": 0,
            "input": 0,
            "output": 0
          },
          "id": "vela-3.8-27b-uncensored",
          "input": [
            "text",
            "image"
          ],
          "maxTokens": 16384,
          "name": "Vela 3.8 27B",
          "reasoning": true,
          "thinkingLevelMap": {
            "high": "xhigh",
            "low": "low",
            "max": "xhigh",
            "medium": "medium",
            "minimal": "low",
            "off": null,
            "xhigh": "xhigh"
          }
        }
      ]
    }
  }
}
)");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions. The file holds the record's API
  // key, so only its owner may read it, while the folder may be listed by others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(temporaries(file.parent_path()).empty());
}

TEST(PiAgentConfig, ContextWindowFallsBackForShortOrMissingLengths) {
  // 65000 is the shortest length taken as it is. One less, like a missing length, becomes 65536,
  // so a slightly short record ends up with a larger window than it asked for. The output limit
  // does not follow the window.
  struct Case {
    int contextLength;
    int window;
  } cases[] = {{131072, 131072}, {65000, 65000}, {64999, 65536}, {0, 65536}};
  for (auto c : cases) {
    auto doc = piAgentConfigData(finishedRecord("d", c.contextLength));
    const auto& model = doc["providers"]["vela-3-8-27b"]["models"][0];
    EXPECT_EQ(model["contextWindow"], c.window) << c.contextLength;
    EXPECT_EQ(model["maxTokens"], 16384);
  }
}

TEST(PiAgentConfig, TheProviderKeyIsTheRecordsKey) {
  auto r = finishedRecord("d", 0);
  // Differs from the helper's key, so a fixed value in the document would not pass.
  r.APIKey = "kitchen-key";
  EXPECT_EQ(piAgentConfigData(r)["providers"]["vela-3-8-27b"]["apiKey"], "kitchen-key");
}

TEST(PiAgentConfig, WriterRefusesBadRecordsBeforeTouchingTheDisk) {
  // The ID becomes part of the file name, so separators and ".." are refused before they can lead
  // out of the folder. An API address of blanks counts as missing.
  struct Case {
    std::string id, apiURL, error;
  } cases[] = {
      {"", "http://x:8005/v1", "Pi Agent 配置缺少部署 ID 或 API 地址"},
      {"d1", "  ", "Pi Agent 配置缺少部署 ID 或 API 地址"},
      {"../d1", "http://x:8005/v1", "部署 ID 无效"},
      {"a\\b", "http://x:8005/v1", "部署 ID 无效"},
      {"..", "http://x:8005/v1", "部署 ID 无效"},
  };
  for (const auto& c : cases) {
    // A fresh directory for each case, so the folder's absence afterwards speaks for that case
    // alone.
    testing::TempDir data;
    auto r = finishedRecord(c.id, 0);
    r.APIURL = c.apiURL;
    auto written = persistPiAgentConfig(data.path(), r);
    ASSERT_FALSE(written) << c.id;
    EXPECT_EQ(written.error().text(), c.error) << c.id;
    EXPECT_FALSE(fs::exists(fs::path(data.path()) / "pi-agent")) << c.id;
  }
}

TEST(PiAgentConfig, FailedWritesSayWhichStepAndLeaveNoTemporaryFile) {
  testing::TempDir data;
  auto dir = fs::path(data.path()) / "pi-agent";

  // The folder cannot be made: a file stands in its place.
  std::ofstream(dir.string()) << "not a folder";
  auto noDir = persistPiAgentConfig(data.path(), finishedRecord("d1", 0));
  ASSERT_FALSE(noDir);
  EXPECT_TRUE(noDir.error().text().starts_with("创建 Pi Agent 配置目录: ")) << noDir.error().text();
  // The file has to go before the next step, which needs a real folder of that name.
  fs::remove(dir);

  // The final name is taken by a folder with something in it: the rename fails.
  fs::create_directories(dir / "d1-models.json" / "inside");
  auto noRename = persistPiAgentConfig(data.path(), finishedRecord("d1", 0));
  ASSERT_FALSE(noRename);
  EXPECT_TRUE(noRename.error().text().starts_with("保存 Pi Agent 配置: "))
      << noRename.error().text();
  // The rename is the last step, so a temporary file had been written by then and the failure must
  // remove it.
  EXPECT_TRUE(temporaries(dir).empty());
}

TEST(PiAgentConfig, ASecondWriteReplacesTheFirst) {
  testing::TempDir data;
  ASSERT_TRUE(persistPiAgentConfig(data.path(), finishedRecord("d1", 0)));
  // The same ID gives the same file name; only the address differs, which tells the second write
  // from the first.
  auto r = finishedRecord("d1", 0);
  r.APIURL = "http://192.168.50.99:8005/v1";
  ASSERT_TRUE(persistPiAgentConfig(data.path(), r));
  auto text = readFile(fs::path(data.path()) / "pi-agent" / "d1-models.json");
  EXPECT_NE(text.find("192.168.50.99"), std::string::npos);
  EXPECT_TRUE(temporaries(fs::path(data.path()) / "pi-agent").empty());
}

}  // namespace
}  // namespace dsx
