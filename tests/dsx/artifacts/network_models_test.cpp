// Model files onto the network drive: the download job driven to its end against the simulator,
// its failures, and abandoning it when the deployment is cancelled.
#include <algorithm>
#include <future>

#include "artifacts_fixture.hpp"
#include "dsx/artifacts/network_models.hpp"
#include "dsx/catalog/model_artifacts.hpp"
#include "sim/drive.hpp"

namespace dsx::artifacts_test {
namespace {

// The index in this list is the phase's rank, so the order here is what the download test
// enforces. A job may skip a phase but may not go back to an earlier one.
constexpr std::string_view kPhases[] = {"queued", "checking", "downloading", "verifying",
                                        "completed"};
// A phase missing from the list gets rank 5, one past "completed". Since the last report must be
// "completed" (rank 4), an unknown phase anywhere before it breaks the ascending order and fails
// the test.
int phaseRank(std::string_view phase) {
  return int(std::find(std::begin(kPhases), std::end(kPhases), phase) - std::begin(kPhases));
}

TEST_F(ArtifactsTest, ModelsDownloadOntoAnEmptyDriveThenAreFoundThere) {
  auto files = modelArtifacts(kProviderModelScope);
  ASSERT_TRUE(files);
  timings.jobPoll = 20ms;
  startWorld(sim::pacedScenario(files->TotalSize, 1), sim::kPacedSpeed);

  auto got = prepareNetworkModelsWithProgress(*deps, Context(), "demo", "modelscope", sink());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(got->Ready);
  EXPECT_EQ(got->Root, driveRoot());
  for (const auto& [role, list] : files->Files) {
    for (const auto& f : list)
      EXPECT_EQ(sim::Drive::fileSize(drivePath(role, f.Name)), f.Size) << role << "/" << f.Name;
  }

  // Every answer reported once, in order: the start answer and one per poll.
  EXPECT_EQ(received("POST", "/artifacts/prepare"), 1u);
  // An assertion that stops the test: the count is at least 1 here, so front() and back() below
  // never touch an empty list.
  ASSERT_EQ(seen.size(), 1 + received("GET", "/artifacts/prepare/"));
  EXPECT_EQ(seen.front().Phase, "queued");
  EXPECT_EQ(seen.back().Phase, "completed");
  EXPECT_EQ(seen.back().Progress, 100);
  // A fixed number, unlike the sizes taken from the catalog: it has to change whenever the number
  // of model files does.
  EXPECT_EQ(seen.back().CompletedFiles, 11);
  for (size_t i = 1; i < seen.size(); ++i) {
    // Equal neighbours are allowed, because several polls can land in one phase: "queued" (0) then
    // "downloading" (2) passes, the reverse fails.
    EXPECT_LE(phaseRank(seen[i - 1].Phase), phaseRank(seen[i].Phase)) << i;
    EXPECT_LE(seen[i - 1].CurrentBytes, seen[i].CurrentBytes) << i;
    EXPECT_EQ(seen[i].TotalBytes, files->TotalSize) << i;
    EXPECT_FALSE(seen[i].ImageLoaded);
  }

  // A second run finds every file on the drive: done at the first answer, nothing polled.
  seen.clear();
  // The request counter keeps running across both calls, so the second run is measured against
  // this baseline and not against zero.
  size_t polls = received("GET", "/artifacts/prepare/");
  auto again = prepareNetworkModelsWithProgress(*deps, Context(), "demo", "modelscope", sink());
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->Root, driveRoot());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Phase, "completed");
  EXPECT_EQ(received("GET", "/artifacts/prepare/"), polls);
}

TEST_F(ArtifactsTest, DownloadFailuresNameTheirCauseAndSendNoCancel) {
  timings.jobPoll = 20ms;
  startWorld(sim::pacedScenario(1, 1), sim::kPacedSpeed);  // jobs that take their time
  struct Case {
    std::string fault;
    std::string error;
    // One report is the start answer alone: a 500 on the first poll brings no snapshot to report.
    // A well-formed "failed" answer is reported before the call fails, which makes two. A start
    // answer with a blank job ID is still reported once, then refused.
    size_t reports;
  } cases[] = {
      {R"({"method":"GET","path":"/model-host/v1/artifacts/prepare/*","status":500,)"
       R"("body":"{\"detail\":\"aria2 crashed\"}","times":1})",
       R"(artifact preparation status host returned 500 Internal Server Error: {"detail":"aria2 crashed"})",
       1},
      {R"({"method":"GET","path":"/model-host/v1/artifacts/prepare/*","status":200,)"
       R"("body":"{\"jobId\":\"j\",\"status\":\"failed\",\"error\":\"\",\"message\":\"  \"}","times":1})",
       "主项目 Aria2 模型制品下载失败", 2},
      {R"({"method":"POST","path":"/model-host/v1/artifacts/prepare","status":202,)"
       R"("body":"{\"jobId\":\"  \",\"status\":\"queued\"}","times":1})",
       "主项目未返回模型制品下载任务 ID", 1},
  };
  for (const auto& c : cases) {
    seen.clear();
    // Each fault applies to one request only, so it is used up by its own case and the next case
    // begins with normal answers.
    ASSERT_EQ(testing::httpRequest("POST", sim->url() + "/sim/v1/faults", c.fault).status, 201);
    auto got = prepareNetworkModelsWithProgress(*deps, Context(), "demo", "modelscope", sink());
    ASSERT_FALSE(got) << c.fault;
    // Our own words, or the host's kept as the cause of plain ones.
    EXPECT_NE(got.error().detail().find(c.error), std::string::npos) << got.error().detail();
    EXPECT_EQ(seen.size(), c.reports) << c.fault;
  }
  // Cancel requests go out in the background; draining first means a late one would be counted.
  // The trailing slash below keeps the start requests, posted to the path without it, out of the
  // count.
  canceller->drain();
  EXPECT_EQ(received("POST", "/artifacts/prepare/"), 0u);  // no cancel request
}

TEST_F(ArtifactsTest, CancellingDuringAWaitReturnsAtOnceAndCancelsTheJob) {
  timings.jobCancelTimeout = 60s;  // a return that waited for a hanging cancel would show
  for (bool cancelHangs : {false, true}) {
    SCOPED_TRACE(cancelHangs ? "the cancel request hangs" : "the cancel request is answered");
    seen.clear();
    startWorld(sim::pacedScenario(1, 1), sim::kPacedSpeed);
    if (cancelHangs) {
      ASSERT_EQ(
          testing::httpRequest(
              "POST", sim->url() + "/sim/v1/faults",
              R"({"method":"POST","path":"/model-host/v1/artifacts/prepare/*/cancel","hang":true})")
              .status,
          201);
    }

    auto [ctx, cancel] = Context::withCancel(Context());
    std::promise<void> firstReport;
    std::chrono::steady_clock::time_point canceledAt;
    // The thread writes canceledAt and waits on firstReport by reference, so it must be joined
    // before either goes out of scope.
    std::thread user([&, cancel = cancel] {
      firstReport.get_future().wait();
      std::this_thread::sleep_for(300ms);  // well into the one-second wait
      canceledAt = std::chrono::steady_clock::now();
      cancel();
    });
    auto got =
        prepareNetworkModelsWithProgress(*deps, ctx, "demo", "modelscope", [&](ArtifactProgress p) {
          // Only the first report may fulfil the promise: a second set_value would throw
          // std::future_error.
          if (seen.empty()) firstReport.set_value();
          seen.push_back(std::move(p));
        });
    // Taken before the join, so it times the call alone. The join then makes the thread's write to
    // canceledAt visible to the comparison below.
    auto returnedAt = std::chrono::steady_clock::now();
    user.join();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().isCanceled()) << got.error().text();
    // Far below the 60 s cancel timeout, so waiting for the hanging request would fail here, yet
    // wide enough for a slow machine.
    EXPECT_LT(returnedAt - canceledAt, 5s);
    EXPECT_EQ(seen.size(), 1u);  // cancelled before the first poll

    auto state = sim->world().state();
    ASSERT_EQ(state["downloadJobs"].size(), 1u);
    std::string job = state["downloadJobs"][0]["jobId"];
    // The call may return before its cancel request arrives, so the test waits for it. The job ID
    // comes from the simulator's state because the cancelled call returns only an error.
    EXPECT_TRUE(eventuallyReceived("POST", "/artifacts/prepare/" + job + "/cancel"));
    if (!cancelHangs) {
      canceller->drain();
      EXPECT_EQ(sim->world().state()["downloadJobs"][0]["status"], "canceled");
    }
    // Ends this round's world before the next round starts another. GoogleTest calls TearDown once
    // more after the test body, so the fixture has to bear a repeated call.
    TearDown();
  }
}

}  // namespace
}  // namespace dsx::artifacts_test
