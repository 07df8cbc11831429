// Fetching an assessment from a host bridge on loopback, and the two renderings of the result.
#include "dsx/memory/fetch_assessment.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "dsx/memory/assessment_fields.hpp"
#include "support/test_support.hpp"

namespace dsx {
namespace {

using testing::GiB;

// Serves the two reads of one pod from canned answers and remembers the paths asked for.
struct PodHost {
  std::mutex mu;
  // Paths in order of arrival, still percent-encoded. The handler appends under mu, and the tests
  // read the list only after a fetch has returned.
  std::vector<std::string> asked;
  std::pair<int, std::string> processes{200, "{}"};
  std::pair<int, std::string> resources{200, "{}"};

  http::Handler handler() {
    return [this](http::Request& req, http::Response& res) {
      std::lock_guard lock(mu);
      std::string target(req.target());
      asked.push_back(target);
      // Only the process status path is told apart; every other path gets the resources answer. A
      // read of a wrong path would therefore still succeed here, and only the check on the asked
      // paths would show it.
      const auto& [status, body] = target.ends_with("/process/status") ? processes : resources;
      res.result(static_cast<http::Status>(status));
      res.body() = body;
    };
  }
};

struct MemoryFetchTest : ::testing::Test {
  // The order of these members matters: the handler captures the address of pod, and host needs
  // the URL of a server already constructed. Destruction runs in reverse, so pod outlives the
  // server that calls into it.
  PodHost pod;
  testing::TestServer server{pod.handler()};
  HostBridge host{server.url(), Timings{}};
};

TEST_F(MemoryFetchTest, ReadsProcessesThenMemoryAndAssesses) {
  pod.processes = {
      200, R"({"ollamaPs":[{"pkgId":"com.ollama.qwen","memoryUsage":)" + std::to_string(40 * GiB) +
               R"(}],"services":{"my-vllm":{"memoryUsage":)" + std::to_string(2 * GiB) + "}}}"};
  pod.resources = {200, R"({"memoryTotalBytes":)" + std::to_string(128 * GiB) +
                            R"(,"memoryAvailableBytes":)" + std::to_string(30 * GiB) + "}"};

  auto got = fetchMemoryAssessment(host, {}, "alice", "SN/1", 65000);
  ASSERT_TRUE(got) << got.error().text();
  // The slash of the serial number has to arrive as %2F, or it would split the device segment of
  // the path in two. Comparing the whole list also fixes the order and rules out a third request.
  EXPECT_EQ(pod.asked, (std::vector<std::string>{"/model-host/v1/devices/SN%2F1/process/status",
                                                 "/model-host/v1/devices/SN%2F1/resources"}));
  // 80 GiB required at 65,000 tokens less 30 GiB free. The 42 GiB the two stops could return is
  // not deducted from the shortfall.
  EXPECT_EQ(got->ShortfallBytes, 50 * GiB);
  EXPECT_EQ(got->ProtectedStopIDs, (std::vector<std::string>{"com.ollama.qwen", "my-vllm"}));
  // The snapshot is kept normalised: the VRAM figures mirror the memory figures.
  EXPECT_EQ(got->Resources.VRAMTotalBytes, 128 * GiB);

  // A host without a services map is a pod running nothing but Ollama.
  pod.processes = {200, R"({"ollamaPs":null,"services":null})"};
  // The pod is still 50 GiB short, so the empty stop list comes from the null process lists and
  // not from sufficient memory.
  got = fetchMemoryAssessment(host, {}, "alice", "SN1", 65000);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(got->ProtectedStopIDs.empty());
}

TEST_F(MemoryFetchTest, FailuresNameTheReadThatFailed) {
  pod.processes = {500, R"({"error":"agent down"})"};
  auto got = fetchMemoryAssessment(host, {}, "alice", "SN1", 65000);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "读取已有模型服务失败: 主程序处理请求时出错");
  // The status code and the name of the read go to the detail, while the text stays a general
  // message behind a prefix for the failed read.
  EXPECT_NE(got.error().detail().find("process status host returned 500"), std::string::npos);
  EXPECT_EQ(pod.asked.size(), 1u) << "memory is not read after the process status failed";

  pod.processes = {200, "{}"};
  pod.resources = {503, ""};
  got = fetchMemoryAssessment(host, {}, "alice", "SN1", 65000);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "读取算力舱统一内存失败: 主程序暂时不可用");

  // This read succeeds over HTTP, and it is the assessment that rejects the zero size, so the text
  // carries no read prefix.
  pod.resources = {200, R"({"memoryTotalBytes":0})"};
  got = fetchMemoryAssessment(host, {}, "alice", "SN1", 65000);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "算力舱未返回有效的统一内存容量");
}

// The service reports 70 GiB but counts as its 78 GiB estimate, since 88 GiB is in use: 40 + 78
// gives 118 GiB projected.
memoryAssessment ownServiceRunning() {
  HostDeviceResources pod{.MemoryTotalBytes = 128 * GiB, .MemoryAvailableBytes = 40 * GiB};
  auto a = assessMemory(pod, 65000, {}, {{"kestrelrun-vela38-uncensored", {70 * GiB}}});
  EXPECT_TRUE(a);
  return *a;
}

TEST(MemoryAssessmentFields, EightSortedKeysWithTheAnswerFigures) {
  auto a = ownServiceRunning();
  // The sum is 78 + 3 = 81 GiB, which is 86973087744 in the JSON below.
  a.ProtectedReclaimableBytes = 3 * GiB;  // both reclaim figures are reported together
  auto fields = memoryAssessmentFields(a);
  fields["online"] = true;  // callers add their own keys and stay sorted
  EXPECT_EQ(json::encode(json::toJSON(fields)),
            R"({"availableMemoryBytes":42949672960,"estimatedMemoryBytes":83751862272,)"
            R"("online":true,"reclaimableMemoryBytes":86973087744,)"
            R"("remainingMemoryBytes":40802189312,"requiredMemoryBytes":85899345920,)"
            R"("resources":{"memoryTotalBytes":137438953472,"memoryUsedBytes":0,)"
            R"("memoryAvailableBytes":42949672960,"vramTotalBytes":137438953472,)"
            R"("vramUsedBytes":0,"vramAvailableBytes":42949672960,"capturedAt":0},)"
            R"("safeReserveBytes":2147483648,"shortfallMemoryBytes":0})");
}

TEST(MemoryAssessmentFields, RecordGetsRequirementWithHeadroomAndWhatRemains) {
  DeploymentRecord record;
  record.EstimatedMemoryBytes = 1;
  record.RemainingMemoryBytes = 2;
  applyMemoryAssessmentToRecord(&record, memoryAssessment{});
  EXPECT_EQ(record.EstimatedMemoryBytes, 1) << "an empty assessment leaves the record alone";
  EXPECT_EQ(record.RemainingMemoryBytes, 2);
  applyMemoryAssessmentToRecord(nullptr, ownServiceRunning());

  applyMemoryAssessmentToRecord(&record, ownServiceRunning());
  // The record takes the requirement including headroom, whereas estimatedMemoryBytes in the
  // answer fields is the 78 GiB without it.
  EXPECT_EQ(record.EstimatedMemoryBytes, 80 * GiB);
  EXPECT_EQ(record.RemainingMemoryBytes, 38 * GiB);  // 118 GiB projected free − 80 GiB
}

}  // namespace
}  // namespace dsx
