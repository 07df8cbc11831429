/*
 * Writes and removes one JSON model configuration per deployment, in kPiAgentConfigDir under the
 * data directory. persistPiAgentConfig checks the record, makes the directory, serializes
 * piAgentConfigData and replaces the file. removePiAgentConfig repeats the same trimming, ID check
 * and file name, and the two must change together or removal would miss the file.
 */
#include "dsx/piagent/pi_agent_config.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/atomic_file.hpp"
#include "core/strings.hpp"

namespace dsx {

namespace {

// A recorded length below this is replaced by the default rather than raised to the minimum: 32768
// becomes 65536, while 65000 stays 65000.
constexpr int kMinContextWindow = 65000;
constexpr int kDefaultContextWindow = 65536;
constexpr int kMaxOutputTokens = 16384;

// A single path element that cannot leave the folder or end the name early.
bool validFileID(std::string_view id) {
  // The explicit length 3 keeps the NUL in the searched set; without it the view would end before
  // the NUL. An empty id passes, so callers test for that first.
  return id != "." && id != ".." && id.find_first_of(std::string_view("/\\\0", 3)) == id.npos;
}

Status createConfigDirectory(const std::filesystem::path& dir) {
  std::error_code ec;
  bool created = std::filesystem::create_directories(dir, ec);
  if (ec) return fail(Error("mkdir " + dir.string() + ": " + ec.message()));
  // The mode given at creation is subject to the umask, hence the explicit chmod. It touches only
  // the last directory of the path, and one that already existed keeps its mode.
  if (created && ::chmod(dir.c_str(), 0755) != 0) {
    return fail(Error("chmod " + dir.string() + ": " + std::strerror(errno)));
  }
  return {};
}

std::string_view writeStepText(AtomicWriteStep step) {
  switch (step) {
    case AtomicWriteStep::Create:
      return "创建 Pi Agent 配置临时文件: ";
    case AtomicWriteStep::Chmod:
      return "设置 Pi Agent 配置权限: ";
    case AtomicWriteStep::Write:
      return "写入 Pi Agent 配置: ";
    case AtomicWriteStep::Sync:
      return "同步 Pi Agent 配置: ";
    case AtomicWriteStep::Close:
      return "关闭 Pi Agent 配置: ";
    case AtomicWriteStep::Rename:
      return "保存 Pi Agent 配置: ";
  }
  // Reached only for a value outside the enumerators above; with no default label, compilers can
  // warn when a new one is not handled.
  return "保存 Pi Agent 配置: ";
}

}  // namespace

nlohmann::json piAgentConfigData(const DeploymentRecord& record) {
  using nlohmann::json;
  // nlohmann reads a braced list as an object when every element is a pair starting with a string,
  // and as an array otherwise, so {"text", "image"} becomes an array of two strings.
  json model = {
      {"id", kServedModelName},
      {"name", kModelDisplayName},
      {"reasoning", true},
      {"thinkingLevelMap",
       {{"off", nullptr},
        {"minimal", "low"},
        {"low", "low"},
        {"medium", "medium"},
        {"high", "xhigh"},
        {"xhigh", "xhigh"},
        {"max", "xhigh"}}},
      {"input", {"text", "image"}},
      {"contextWindow",
       record.ContextLength >= kMinContextWindow ? record.ContextLength : kDefaultContextWindow},
      {"maxTokens", kMaxOutputTokens},
      {"cost", {{"input", 0}, {"output", 0}, {"cacheRead", 0}, {"cacheWrite", 0}}},
  };
  // json::array is spelled out for models because a braced list around a single json value can,
  // depending on the compiler, become that value itself instead of an array of one.
  json provider = {
      {"baseUrl", record.APIURL},
      {"api", "openai-completions"},
      {"apiKey", record.APIKey},
      {"compat",
       {{"supportsStore", false},
        {"supportsDeveloperRole", false},
        {"supportsReasoningEffort", true},
        {"maxTokensField", "max_tokens"}}},
      {"models", json::array({model})},
  };
  return {{"providers", {{"vela-3-8-27b", provider}}}};
}

Status persistPiAgentConfig(const std::string& dataDir, const DeploymentRecord& record) {
  std::string id = trimmed(record.ID);
  if (id.empty() || isBlank(record.APIURL)) {
    return fail("Pi Agent 配置缺少部署 ID 或 API 地址");
  }
  if (!validFileID(id)) return fail("部署 ID 无效");

  auto dir = std::filesystem::path(dataDir) / kPiAgentConfigDir;
  if (auto made = createConfigDirectory(dir); !made) {
    return fail(Error::wrap("创建 Pi Agent 配置目录: ", made.error()));
  }
  std::string text;
  try {
    // dump throws when a string of the record is not valid UTF-8; the catch turns that into a
    // failed Status before any file is touched.
    text = piAgentConfigData(record).dump(2) + "\n";
  } catch (const nlohmann::json::exception& e) {
    return fail(Error::wrap("编码 Pi Agent 配置: ", Error(e.what())));
  }
  auto written =
      replaceFileAtomically((dir / (id + "-models.json")).string(), text, ".models-XXXXXX.json");
  if (!written) {
    return fail(Error::wrap(writeStepText(written.error().step), written.error().error));
  }
  return {};
}

Status removePiAgentConfig(const std::string& dataDir, std::string_view id) {
  std::string name = trimmed(id);
  if (name.empty() || !validFileID(name)) return fail("部署 ID 无效");
  auto path = std::filesystem::path(dataDir) / kPiAgentConfigDir / (name + "-models.json");
  std::error_code ec;
  // An absent file is no error for remove, so removing a configuration twice, or one never
  // written, succeeds.
  std::filesystem::remove(path, ec);
  if (ec) return fail("remove " + path.string() + ": " + ec.message());
  return {};
}

}  // namespace dsx
