// vela38's view of a record's run: the percentage it draws never goes below one it drew in the
// same run, and before the record tells its overallPercent it draws none (not the stage bands'
// `progress`, which begins each run high and then falls back).
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <regex>

#include "cli/progress_view.hpp"

namespace dsx::cli {
namespace {

// One form of the record: its status and, when above 0, its progress and overallPercent.
struct Form {
  const char* status;
  int progress;
  int overallPercent;
  std::optional<int> drawn;  // what the view draws for it
};

json::Value recordOf(const Form& f) {
  json::Value r = {{"id", "d1"},         {"serialNumber", "THOR-SIM-0002"},
                   {"status", f.status}, {"stage", "x"},
                   {"message", "m"},     {"progress", f.progress}};
  if (f.overallPercent > 0) r["overallPercent"] = f.overallPercent;
  return r;
}

// The percentage in each line the view wrote (none when a line has no "N%").
std::vector<std::optional<int>> drawnPercentages(const std::vector<Form>& forms) {
  char* text = nullptr;
  size_t size = 0;
  std::FILE* out = ::open_memstream(&text, &size);
  {
    ProgressView view(/*live=*/false, out);
    for (const auto& f : forms)
      view.show(recordOf(f));
  }
  std::fclose(out);
  std::vector<std::optional<int>> drawn;
  const std::regex percent(R"(  (\d+)%  )");
  std::string all(text, size);
  std::free(text);
  for (size_t at = 0, end; (end = all.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = all.substr(at, end - at);
    std::smatch m;
    drawn.push_back(std::regex_search(line, m, percent) ? std::optional(std::stoi(m[1]))
                                                        : std::nullopt);
  }
  return drawn;
}

TEST(ProgressView, ARunsPercentageNeverFallsAndIsNoneUntilTheRunTellsIt) {
  const std::nullopt_t none = std::nullopt;
  struct Case {
    const char* name;
    std::vector<Form> forms;
  } cases[] = {
      {"a deployment: queued at 10, its first step at 1, then the share by time",
       {{"queued", 10, 0, none},
        {"deploying", 1, 0, none},
        {"deploying", 5, 3, 3},
        {"deploying", 40, 2, 3},  // the time left grew
        {"deploying", 45, 0, 3},  // the time left is unknown for a moment
        {"deploying", 60, 57, 57},
        {"succeeded", 100, 0, 100}}},
      {"a restart: the stopped record, then starting at 75 and at 1",
       {{"succeeded", 100, 0, 100},
        {"stopped", 100, 0, 100},
        {"starting", 75, 0, none},
        {"starting", 1, 0, none},
        {"starting", 1, 4, 4},
        {"succeeded", 100, 0, 100}}},
      {"a failed run keeps its share; the next run starts anew",
       {{"deploying", 30, 40, 40},
        {"failed", 30, 0, 40},
        {"queued", 10, 0, none},
        {"deploying", 12, 20, 20}}},
      {"ended records first seen: only a success has a share", {{"stopped", 100, 0, none}}},
      {"overallPercent above 100 is drawn as 100", {{"deploying", 10, 250, 100}}},
  };
  for (const auto& c : cases) {
    std::vector<std::optional<int>> expected;
    for (const auto& f : c.forms)
      expected.push_back(f.drawn);
    EXPECT_EQ(drawnPercentages(c.forms), expected) << c.name;
  }
}

TEST(ProgressView, ABarWithoutAShareIsEmptyAndHasNoPercentage) {
  const json::Value r = recordOf({"starting", 75, 0, std::nullopt});
  const std::string none = ProgressView::bar(r, std::nullopt, 100);
  EXPECT_NE(none.find("[----------------------------------------]"), std::string::npos) << none;
  EXPECT_EQ(none.find('%'), std::string::npos) << none;
  const std::string half = ProgressView::bar(r, 50, 100);
  EXPECT_NE(half.find("[####################--------------------] 50%"), std::string::npos) << half;
}

}  // namespace
}  // namespace dsx::cli
