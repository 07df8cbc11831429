// Freeing memory: the stop plan and the consent-list rules as tables, and the stop and the wait
// against the host-bridge simulator.
#include "dsx/memory/freeing.hpp"

#include <mutex>

#include "dsx/memory/process_ids.hpp"
#include "sim/sim_fixture.hpp"

namespace dsx::sim {
namespace {

using namespace std::chrono_literals;

TEST(ProcessIDs, ConsentListRules) {
  // The limit counts entries as received, before duplicates are dropped: 129 copies of one id are
  // refused, while the 128 copies further down pass and shrink to one.
  std::vector<std::string> many(129, "same");
  EXPECT_EQ(normalizeProcessIDs(many).error().text(),
            "protectedProcessIds exceeds the limit of 128 processes");
  struct Bad {
    std::string id, text;
  } bad[] = {
      {std::string(129, 'a'), "invalid protected process ID \"" + std::string(129, 'a') + "\""},
      {"   ", "invalid protected process ID \"\""},
      {" a/b ", "invalid protected process ID \"a/b\""},
      {"a\\b", "invalid protected process ID \"a\\\\b\""},
      {"a\nb", "invalid protected process ID \"a\\nb\""},
  };
  // The bad id follows a good one, so a single bad entry has to fail the whole list. The message
  // quotes the id after trimming, with backslash and newline escaped.
  for (const auto& b : bad) {
    auto got = normalizeProcessIDs({"ok", b.id});
    ASSERT_FALSE(got) << b.id;
    EXPECT_EQ(got.error().text(), b.text);
  }
  // Duplicates are found after trimming, and the order of first appearance is kept. uniqueStrings
  // below sorts instead and drops empty entries.
  EXPECT_EQ(*normalizeProcessIDs({"b", " a ", "a", "b "}), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(normalizeProcessIDs(std::vector<std::string>(128, std::string(128, 'x')))->size(), 1u);
  EXPECT_EQ(uniqueStrings({"b", "", "a", "b"}), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(processIDSet({" a ", "", "a"}), (std::set<std::string>{"a"}));
  // An empty list of wanted ids matches nothing even while a package runs. In the next two checks
  // the spaces are once on the reported id and once on the wanted one, so both sides must be
  // trimmed.
  EXPECT_FALSE(processIDsRunning({{.PkgID = " x "}}, {}, {}));
  EXPECT_TRUE(processIDsRunning({{.PkgID = " x "}}, {}, {"x"}));
  EXPECT_TRUE(processIDsRunning({}, {{"svc", {}}}, {" svc "}));
}

TEST(MemoryStopPlan, ConsentDecidesWhatStops) {
  memoryAssessment fits;
  memoryAssessment ours;
  // Repeated and out of order on purpose: the plan must return each id once, sorted.
  ours.ExistingStopIDs = {"own-b", "own-a", "own-b"};
  memoryAssessment shortNoOthers;
  shortNoOthers.ShortfallBytes = 1;
  memoryAssessment shortOthers;
  shortOthers.ShortfallBytes = 1;
  shortOthers.ProtectedStopIDs = {"ollama", "other"};
  const std::string unconfirmed = "内存不足，检测到未确认的其他模型服务，请确认停止后再继续";
  struct Case {
    std::string name;
    // The two flags do not stand in for each other: stopProtected does not permit stopping our own
    // service, which is refused without stopExisting even when memory is not short. For other
    // services the flag and the ids are both needed; a full confirmed set without the flag fails,
    // and so does the flag with one id missing.
    bool stopExisting, stopProtected;
    std::set<std::string> confirmed;
    memoryAssessment a;
    std::vector<std::string> stops;
    std::string error;  // when it fails, how it starts
  } cases[] = {
      {"nothing to do", false, false, {}, fits, {}, ""},
      {"own service without consent", false, true, {}, ours, {}, "检测到当前 AI 模型服务"},
      {"own service with consent", true, false, {}, ours, {"own-a", "own-b"}, ""},
      {"short, nothing stoppable", true, true, {}, shortNoOthers, {}, "当前可用"},
      {"short, not agreed", false, false, {"ollama", "other"}, shortOthers, {}, unconfirmed},
      {"short, one unconfirmed", false, true, {"ollama"}, shortOthers, {}, unconfirmed},
      {"short, all confirmed",
       false,
       true,
       {"other", "ollama"},
       shortOthers,
       {"ollama", "other"},
       ""},
  };
  for (const auto& c : cases) {
    auto got = memoryStopPlan(c.stopExisting, c.stopProtected, c.confirmed, c.a);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, c.stops) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      // The refusal when nothing can be stopped may be recognised by its closing words too, as its
      // middle holds memory figures.
      EXPECT_TRUE(got.error().text().starts_with(c.error) ||
                  got.error().text().ends_with("，但没有检测到可停止的其他模型服务"))
          << c.name << ": " << got.error().text();
    }
  }
}

class FreeingTest : public SimTest {
 protected:
  void SetUp() override {
    // The limit must stay well above the 200 ms the simulated release takes, or the successful
    // stop would time out. Polling every 20 ms leaves room for several reads before the memory is
    // back.
    timings.memoryReleaseWait = 2s;
    timings.memoryReleasePoll = 20ms;
  }
  // T1 short of memory by 10 GiB unless its 20 GiB Ollama model stops.
  void startShort() {
    Scenario s = pacedScenario(1, 1);
    auto need = velaMemoryRequirement(128 * kGiB, 65536).RequiredBytes;
    auto& pod = s.Users[0].Pods[0];
    // With its own memory and the 20 GiB model loaded, the pod has the requirement less 10 GiB
    // free. Once the model is gone it has the requirement plus 10 GiB.
    pod.MemoryTotalBytes = need + pod.SystemMemoryBytes + 10 * kGiB;
    s.Timings.MemoryReleaseSeconds = 2;  // 200 ms at the paced speed
    start(s, kPacedSpeed);
  }
  MemoryDeps deps() {
    return {*host, timings, [this](const std::string&, const RecordChange& change) {
              std::lock_guard lock(mu);
              // Each change is applied to the one live record, and a full copy is kept. An entry
              // in changes is thus the whole record after that step, including what earlier steps
              // wrote.
              change(live);
              changes.push_back(live);
              return true;
            }};
  }
  DeploymentRecord consent(bool stopProtected, std::vector<std::string> ids) {
    DeploymentRecord r;
    r.UserID = "demo";
    r.SerialNumber = "T1";
    r.StopProtected = stopProtected;
    r.ProtectedProcessIDs = std::move(ids);
    return r;
  }

  std::mutex mu;
  DeploymentRecord live;
  std::vector<DeploymentRecord> changes;
};

TEST_F(FreeingTest, AConfirmedStopFreesMemoryAfterADelay) {
  startShort();
  // The spaces around the id are deliberate: consent must still match the package the pod reports.
  auto freed = stopProcessesForMemory(deps(), {}, "r1", consent(true, {" com.hbxapp.ollama "}));
  ASSERT_TRUE(freed) << freed.error().text();
  EXPECT_EQ(freed->ShortfallBytes, 0);
  EXPECT_GE(freed->AvailableBytes, freed->RequiredBytes);
  // One change announces the stop, one logs the stopped model and one reports the memory as free.
  // The size is asserted first because the checks below index into the list.
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[0].Stage, "stopping");
  EXPECT_EQ(changes[0].Progress, 78);
  // Once stopped, each model is named in the log with the memory it gives back.
  ASSERT_FALSE(changes[1].Logs.empty());
  EXPECT_TRUE(changes[1].Logs.back().Message.starts_with("已停止 "))
      << changes[1].Logs.back().Message;
  EXPECT_TRUE(changes[1].Logs.back().Message.ends_with(" GiB 统一内存"));
  EXPECT_EQ(changes[2].Message, "内存已释放，继续部署");
  EXPECT_EQ(changes[2].EstimatedMemoryBytes, freed->RequiredBytes);
  // The live record starts out fresh and is separate from the consent record passed in, so the
  // flag can only get here through a change.
  EXPECT_TRUE(changes[2].StopProtected);
  auto processes = call("GET", "/devices/T1/process/status");
  EXPECT_EQ(processes.body.find("com.hbxapp.ollama"), std::string::npos) << "the model stopped";
}

TEST_F(FreeingTest, WithoutConsentNothingIsStopped) {
  startShort();
  auto refused = stopProcessesForMemory(deps(), {}, "r1", consent(false, {}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "内存不足，检测到未确认的其他模型服务，请确认停止后再继续");
  // The refusal has to come before the first record change, so a refused deployment never shows
  // the stopping stage.
  EXPECT_TRUE(changes.empty());
  EXPECT_NE(call("GET", "/devices/T1/process/status").body.find("com.hbxapp.ollama"),
            std::string::npos);
}

TEST_F(FreeingTest, TheWaitEndsWithTheMessageThatFits) {
  startShort();
  // The fault is tied to the path of T2, so the T1 rows below still get the simulator's own
  // process list.
  ASSERT_TRUE(sim->faults().add({.Method = "GET",
                                 .Path = "/model-host/v1/devices/T2/process/status",
                                 .Status = 500,
                                 .Body = R"({"detail":"agent busy"})"}));
  // Each row leaves one cause for the wait to fail. A requirement of 1 byte rules out memory in
  // the first two rows, and in the last one the id "gone" is not running, so only the 1000 GiB can
  // hold the wait up.
  struct Case {
    std::string name, serial;
    int64_t required;
    std::vector<std::string> ids;
    std::string want;  // prefix
  } cases[] = {
      {"read error", "T2", 1, {"x"}, "等待模型服务停止和内存释放超时: "},
      {"still running",
       "T1",
       1,
       {"com.hbxapp.ollama"},
       "等待模型服务停止超时，未开始镜像导入或模型启动"},
      {"too little memory", "T1", 1000 * kGiB, {"gone"}, "停止模型服务后可用统一内存仍不足：当前 "},
  };
  for (const auto& c : cases) {
    auto got = waitForMemoryRelease(deps(), {}, c.serial, "demo", c.required, c.ids);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().text().starts_with(c.want)) << c.name << ": " << got.error().text();
  }
  // The end of the text is checked apart from its start because the free memory figure between
  // them depends on the pod.
  auto tooLittle = waitForMemoryRelease(deps(), {}, "T1", "demo", 1000 * kGiB, {"gone"});
  EXPECT_TRUE(
      tooLittle.error().text().ends_with(" GiB，至少需要 1000.0 GiB；未开始镜像导入或模型启动"))
      << tooLittle.error().text();

  // Cancelling the caller ends the wait at once, with one of the wait messages.
  auto [ctx, cancel] = Context::withCancel({});
  cancel();
  // The context is already cancelled when the wait begins. Either kind of message is accepted, so
  // the test does not depend on which condition the wait reports.
  auto cancelled = waitForMemoryRelease(deps(), ctx, "T1", "demo", 1000 * kGiB, {"gone"});
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().text().starts_with("等待模型服务停止") ||
              cancelled.error().text().starts_with("停止模型服务后可用统一内存仍不足"))
      << cancelled.error().text();
}

}  // namespace
}  // namespace dsx::sim
