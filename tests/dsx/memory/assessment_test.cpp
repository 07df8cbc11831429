// The memory assessment: classification, arithmetic and texts over snapshots of a pod.
#include "dsx/memory/assessment.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "dsx/hostbridge/model_service_status.hpp"
#include "dsx/memory/conflicts.hpp"
#include "dsx/memory/memory_text.hpp"
#include "support/test_support.hpp"

// A namespace of its own: the test binary compiles its files in unity batches.
namespace dsx::assessment {
namespace {

using testing::GiB;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr const char* kOwn = "kestrelrun-vela38-uncensored";
// At the longest context: the estimate alone and with the start-up headroom.
constexpr int64_t kLongModel = 262144 * int64_t{85000} + 78226862272;
constexpr int64_t kLongRequired = kLongModel + 2 * GiB;

HostDeviceResources memoryOnly(int64_t total, int64_t available) {
  return {.MemoryTotalBytes = total, .MemoryAvailableBytes = available};
}

HostOllamaProcess ollama(std::string pkg, uint64_t used) {
  return {.PkgID = std::move(pkg), .Name = "", .Model = "", .MemoryUsage = used};
}

std::string reason(std::string_view label, std::string_view free, std::string_view required,
                   std::string_view shortfall) {
  return std::string(label) + "统一内存 " + std::string(free) + "，启动至少需要 " +
         std::string(required) + "（含 2.0 GiB 启动余量），尚缺 " + std::string(shortfall) +
         "；停止其他模型服务后将重新检查内存";
}

struct Case {
  std::string name{};
  HostDeviceResources snapshot{};
  int64_t contextLength = 65000;
  std::vector<HostOllamaProcess> ollama{};
  ServiceStatusMap services{};

  int64_t total = 0, available = 0, model = 0, required = 0;
  int64_t existingReclaim = 0, protectedReclaim = 0, projected = 0, shortfall = 0;
  std::vector<std::string> existingIDs{}, protectedIDs{};
  std::string blockReason{};  // the one protected reason, when protected stops are needed
  std::string refusal{};      // insufficientMemoryMessage, when nothing could be stopped
};

TEST(MemoryAssessment, Cases) {
  const auto currently = "当前可用";
  const auto afterOwn = "停止当前 AI 模型后预计可用";
  const auto noStops = "，但没有检测到可停止的其他模型服务";
  const Case cases[] = {
      {.name = "nothing running, short",
       .snapshot = memoryOnly(128 * GiB, 60 * GiB),
       .total = 128 * GiB,
       .available = 60 * GiB,
       .model = 78 * GiB,
       .required = 80 * GiB,
       .projected = 60 * GiB,
       .shortfall = 20 * GiB,
       .refusal = reason(currently, "60.0 GiB", "80.0 GiB", "20.0 GiB") + noStops},
      {.name = "own service running; a running Ollama package is not needed",
       .snapshot = memoryOnly(128 * GiB, 40 * GiB),
       .ollama = {ollama("com.ollama.qwen", 10 * GiB)},
       .services = {{kOwn, {70 * GiB}}},
       .total = 128 * GiB,
       .available = 40 * GiB,
       .model = 78 * GiB,
       .required = 80 * GiB,
       .existingReclaim = 78 * GiB,
       .projected = 118 * GiB,
       .existingIDs = {kOwn}},
      {.name = "own service in other letter case, reporting more than is in use",
       .snapshot = memoryOnly(128 * GiB, 40 * GiB),
       .services = {{"KestrelRun-Vela38-Uncensored", {100 * GiB}}},
       .total = 128 * GiB,
       .available = 40 * GiB,
       .model = 78 * GiB,
       .required = 80 * GiB,
       .existingReclaim = 88 * GiB,
       .projected = 128 * GiB,
       .existingIDs = {"KestrelRun-Vela38-Uncensored"}},
      {.name = "Ollama plus a large service",
       .snapshot = memoryOnly(128 * GiB, 30 * GiB),
       .ollama = {ollama("com.ollama.qwen", 40 * GiB)},
       .services = {{"my-vllm", {2 * GiB}}},
       .total = 128 * GiB,
       .available = 30 * GiB,
       .model = 78 * GiB,
       .required = 80 * GiB,
       .protectedReclaim = 42 * GiB,
       .projected = 72 * GiB,
       .shortfall = 50 * GiB,
       .protectedIDs = {"com.ollama.qwen", "my-vllm"},
       .blockReason = reason(currently, "30.0 GiB", "80.0 GiB", "50.0 GiB")},
      {.name = "own service stopped and still short: the reason counts it",
       .snapshot = memoryOnly(128 * GiB, 1 * GiB),
       .ollama = {ollama("com.ollama.qwen", 30 * GiB)},
       .services = {{kOwn, {50 * GiB}}},
       .total = 128 * GiB,
       .available = 1 * GiB,
       .model = 78 * GiB,
       .required = 80 * GiB,
       .existingReclaim = 78 * GiB,
       .protectedReclaim = 30 * GiB,
       .projected = 109 * GiB,
       .shortfall = 1 * GiB,
       .existingIDs = {kOwn},
       .protectedIDs = {"com.ollama.qwen"},
       .blockReason = reason(afterOwn, "79.0 GiB", "80.0 GiB", "1.0 GiB")},
      {.name = "1 GiB threshold for unmarked services",
       .snapshot = memoryOnly(128 * GiB, 60 * GiB),
       .services = {{"backup-agent", {512 << 20}}, {"photo-indexer", {1 * GiB}}},
       .total = 128 * GiB,
       .available = 60 * GiB,
       .model = 78 * GiB,
       .required = 80 * GiB,
       .protectedReclaim = 1 * GiB,
       .projected = 61 * GiB,
       .shortfall = 20 * GiB,
       .protectedIDs = {"photo-indexer"},
       .blockReason = reason(currently, "60.0 GiB", "80.0 GiB", "20.0 GiB")},
      {.name = "text-to-speech is never stopped",
       .snapshot = memoryOnly(128 * GiB, 60 * GiB),
       .services = {{"Vela3TTS-server", {10 * GiB}}, {"  ", {10 * GiB}}},
       .total = 128 * GiB,
       .available = 60 * GiB,
       .model = 78 * GiB,
       .required = 80 * GiB,
       .projected = 60 * GiB,
       .shortfall = 20 * GiB,
       .refusal = reason(currently, "60.0 GiB", "80.0 GiB", "20.0 GiB") + noStops},
      {.name = "an id reported twice counts once, with its larger use",
       .snapshot = memoryOnly(128 * GiB, 30 * GiB),
       .ollama = {ollama(" com.ollama.qwen ", 5 * GiB)},
       .services = {{"com.ollama.qwen", {3 * GiB}}},
       .total = 128 * GiB,
       .available = 30 * GiB,
       .model = 78 * GiB,
       .required = 80 * GiB,
       .protectedReclaim = 5 * GiB,
       .projected = 35 * GiB,
       .shortfall = 50 * GiB,
       .protectedIDs = {"com.ollama.qwen"},
       .blockReason = reason(currently, "30.0 GiB", "80.0 GiB", "50.0 GiB")},
      {.name = "uses beyond int64 saturate instead of overflowing",
       .snapshot = memoryOnly(128 * GiB, 30 * GiB),
       .ollama = {ollama("a", std::numeric_limits<uint64_t>::max()),
                  ollama("b", uint64_t{1} << 62)},
       .total = 128 * GiB,
       .available = 30 * GiB,
       .model = 78 * GiB,
       .required = 80 * GiB,
       .protectedReclaim = kMax,
       .projected = 128 * GiB,
       .shortfall = 50 * GiB,
       .protectedIDs = {"a", "b"},
       .blockReason = reason(currently, "30.0 GiB", "80.0 GiB", "50.0 GiB")},
      {.name = "memory figures only",
       .snapshot = memoryOnly(128 * GiB, 100 * GiB),
       .total = 128 * GiB,
       .available = 100 * GiB,
       .model = 78 * GiB,
       .required = 80 * GiB,
       .projected = 100 * GiB},
      {.name = "GPU figures win over memory figures",
       .snapshot = {.MemoryTotalBytes = 128 * GiB,
                    .MemoryAvailableBytes = 100 * GiB,
                    .VRAMTotalBytes = 120 * GiB,
                    .VRAMAvailableBytes = 50 * GiB},
       .total = 120 * GiB,
       .available = 50 * GiB,
       .model = 78 * GiB,
       .required = 80 * GiB,
       .projected = 50 * GiB,
       .shortfall = 30 * GiB,
       .refusal = reason(currently, "50.0 GiB", "80.0 GiB", "30.0 GiB") + noStops},
      {.name = "longest context",
       .snapshot = memoryOnly(128 * GiB, 60 * GiB),
       .contextLength = 262144,
       .total = 128 * GiB,
       .available = 60 * GiB,
       .model = kLongModel,
       .required = kLongRequired,
       .projected = 60 * GiB,
       .shortfall = kLongRequired - 60 * GiB,
       .refusal = reason(currently, "60.0 GiB", "95.6 GiB", "35.6 GiB") + noStops},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = assessMemory(c.snapshot, c.contextLength, c.ollama, c.services);
    ASSERT_TRUE(got) << got.error().text();
    const memoryAssessment& a = *got;
    EXPECT_EQ(a.TotalBytes, c.total);
    EXPECT_EQ(a.AvailableBytes, c.available);
    EXPECT_EQ(a.ModelReservationBytes, c.model);
    EXPECT_EQ(a.RequiredBytes, c.required);
    EXPECT_EQ(a.StartupHeadroomBytes, 2 * GiB);
    EXPECT_EQ(a.ExistingReclaimableBytes, c.existingReclaim);
    EXPECT_EQ(a.ProtectedReclaimableBytes, c.protectedReclaim);
    EXPECT_EQ(a.ProjectedAvailableBytes, c.projected);
    EXPECT_EQ(a.ShortfallBytes, c.shortfall);
    EXPECT_EQ(a.ExistingStopIDs, c.existingIDs);
    EXPECT_EQ(a.ExistingStopReasons,
              c.existingIDs.empty()
                  ? std::vector<std::string>{}
                  : std::vector<std::string>{"检测到 Vela 3.8 27B 或旧调试模型服务"});
    EXPECT_EQ(a.ProtectedStopIDs, c.protectedIDs);
    EXPECT_EQ(a.ProtectedStopReasons,
              c.blockReason.empty() ? std::vector<std::string>{} : std::vector{c.blockReason});
    EXPECT_EQ(memoryUnavailableWithoutModelStops(a), !c.refusal.empty());
    if (!c.refusal.empty()) {
      EXPECT_EQ(insufficientMemoryMessage(a), c.refusal);
    }
  }
}

TEST(MemoryAssessment, NoMemorySizeOrNoEstimateFails) {
  const std::pair<HostDeviceResources, int64_t> cases[] = {
      {{}, 65000},
      {memoryOnly(-1, 0), 65000},
      {memoryOnly(128 * GiB, 60 * GiB), 64999},
      {memoryOnly(128 * GiB, 60 * GiB), 262145},
  };
  for (const auto& [snapshot, l] : cases) {
    auto got = assessMemory(snapshot, l, {}, {});
    ASSERT_FALSE(got) << l;
    EXPECT_EQ(got.error().text(), "算力舱未返回有效的统一内存容量") << l;
  }
}

// Our own service stopped a moment ago: what it held counts as coming back only while the pod
// still reports it in use and no listed process accounts for it (a pod of 128 GiB using 6 GiB
// itself; the model needs 80 GiB at 65,000 tokens).
// What comes back after a stop is only our service's memory the pod has not yet given back: never
// the pod's own memory (6 GiB here, read before the stop), nor what another process holds.
TEST(MemoryAssessment, ReleasingCountsOnlyOurMemoryNotYetGivenBack) {
  const int64_t estimate = 78 * GiB;
  const PendingRelease stopped{.bytes = estimate, .unlistedBefore = 6 * GiB};
  const struct {
    const char* name;
    int64_t available;
    ServiceStatusMap services;
    PendingRelease release;
    int64_t releasing, shortfall;
  } cases[] = {
      {"not given back yet", 128 * GiB - 6 * GiB - estimate, {}, stopped, estimate, 0},
      {"half given back", 128 * GiB - 6 * GiB - 39 * GiB, {}, stopped, 39 * GiB, 0},
      {"given back", 122 * GiB, {}, stopped, 0, 0},
      // Another model took 50 GiB after the release: counting the stopped service again would
      // admit a start that can only fail.
      {"given back, then taken",
       72 * GiB,
       {{"llama-box", {.MemoryUsage = 50 * GiB}}},
       stopped,
       0,
       8 * GiB},
      // Without the stop's reading, all the memory no process accounts for may be ours.
      {"not given back, no reading before the stop",
       128 * GiB - 6 * GiB - estimate,
       {},
       {.bytes = estimate},
       estimate,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = assessMemory(memoryOnly(128 * GiB, c.available), 65000, {}, c.services, c.release);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->ReleasingBytes, c.releasing);
    EXPECT_EQ(a->ShortfallBytes, c.shortfall);
  }
}

// A pod of 128 GiB with 6 GiB of its own and a 30 GiB Ollama model, our service stopped and its
// memory given back: at the longest context the model fits only if the Ollama model stops, so the
// stop is offered at once instead of waiting for memory that never comes.
TEST(MemoryAssessment, AStopThatGaveItsMemoryBackLeavesTheOfferToStopOthers) {
  auto a = assessMemory(memoryOnly(128 * GiB, 92 * GiB), 262144, {ollama("ollama-qwen", 30 * GiB)},
                        {}, {.bytes = 80 * GiB, .unlistedBefore = 6 * GiB});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->ReleasingBytes, 0);
  EXPECT_GT(a->ShortfallBytes, 0);
  EXPECT_EQ(a->ProtectedStopIDs, std::vector<std::string>{"ollama-qwen"});
}

// Several models of one package are several processes: they add up. A service and a package of
// the same id are one thing reported twice: the larger counts.
TEST(MemoryConflicts, UsesOfOnePackageAddUpAndAServiceOfItsIdCountsOnce) {
  const ServiceStatusMap services = {{"both", {.MemoryUsage = 5 * GiB}}};
  const auto usage = processMemoryUsageByID(
      {ollama("ollama", 10 * GiB), ollama(" ollama ", 20 * GiB), ollama("both", 3 * GiB)},
      services);
  EXPECT_EQ(usage.at("ollama"), 30 * GiB);
  EXPECT_EQ(usage.at("both"), 5 * GiB);
}

// One test of "our service" for the live state, the reconciler and the assessment: a name the
// pod wrote with other case or white space is ours everywhere, or nowhere.
TEST(MemoryConflicts, OurServiceIsOneTestWhateverThePodsSpelling) {
  const std::pair<std::string, bool> names[] = {
      {kOwn, true},
      {" KestrelRun-Vela38-Uncensored ", true},
      {"kestrelrun-vela38-uncensored-2", false},
      {"kestrelrun-vela38", false},
  };
  for (const auto& [name, ours] : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(isModelServiceName(name), ours);
    const ServiceStatusMap services = {{name, {.MemoryUsage = 30 * GiB}}};
    EXPECT_EQ(findModelService(services) != nullptr, ours);
    auto a = assessMemory(memoryOnly(128 * GiB, 90 * GiB), 65000, {}, services);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->ExistingStopIDs,
              ours ? std::vector<std::string>{name} : std::vector<std::string>{});
  }
}

TEST(MemoryConflicts, ServiceTestUsesMemoryOrNameMarkers) {
  const std::tuple<std::string, uint64_t, bool> cases[] = {
      {"backup-agent", 512 << 20, false}, {"backup-agent", GiB - 1, false},
      {"backup-agent", GiB, true},        {"My-VLLM", 0, true},
      {"ollama-webui", 0, true},          {"Vela-chat", 0, true},
      {"text-MODEL-store", 0, true},      {"photo-indexer", 0, false},
  };
  for (const auto& [name, used, want] : cases) {
    EXPECT_EQ(isConflictingService(name, used), want) << name << " " << used;
  }
}

TEST(MemoryArithmetic, AddAndSumNeverGoNegativeOrOverflow) {
  const std::tuple<int64_t, int64_t, int64_t, int64_t> adds[] = {
      {10, 5, 0, 15},  {10, 5, 12, 12},       {-10, 5, 0, 5},
      {10, -5, 0, 10}, {kMax, kMax, 0, kMax}, {kMax - 1, 5, 100, 100},
  };
  for (const auto& [base, extra, limit, want] : adds) {
    EXPECT_EQ(addMemoryBytes(base, extra, limit), want) << base << " + " << extra << " ≤ " << limit;
  }

  const ProcessMemoryUsage usage = {{"a", 3}, {"b", -4}, {"big", kMax - 1}, {"c", 2}};
  EXPECT_EQ(sumProcessMemory({"a", "b", "c", "missing"}, usage), 5);
  EXPECT_EQ(sumProcessMemory({"big", "a"}, usage), kMax);
  EXPECT_EQ(sumProcessMemory({}, usage), 0);
}

TEST(MemoryText, GiBWithOneDecimal) {
  EXPECT_EQ(formatMemoryBytes(80 * GiB), "80.0 GiB");
  EXPECT_EQ(formatMemoryBytes(kLongModel), "93.6 GiB");
  EXPECT_EQ(formatMemoryBytes(-GiB), "0.0 GiB");
  EXPECT_EQ(formatMemoryBytes(GiB + GiB / 20 + 1), "1.1 GiB");
}

}  // namespace
}  // namespace dsx::assessment
