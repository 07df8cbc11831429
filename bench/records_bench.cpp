// updateRecord as a running pipeline calls it: one progress change plus the full rewrite of the
// records file. Reports the median of single updates as "median_ms".
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include "bench_support.hpp"
#include "dsx/server.hpp"

namespace {

// The library may call this several times with growing iteration counts, and each call builds its
// own folder, server and records. Only the loop over state is measured; filling the store comes
// before it.
void BM_UpdateRecord(benchmark::State& state) {
  const int records = static_cast<int>(state.range(0));
  const int logs = static_cast<int>(state.range(1));

  // mkdtemp overwrites the six X's in place, so the path has to be a writable string, and dir then
  // holds the real folder name.
  std::string dir = (std::filesystem::temp_directory_path() / "dsx-bench-XXXXXX").string();
  if (!::mkdtemp(dir.data())) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  auto server = dsx::NewServer("", dir);
  if (!server) {
    state.SkipWithError(server.error().text().c_str());
    return;
  }
  auto& s = **server;
  s.records().edit([&](dsx::RecordStore& store) {
    for (int i = 0; i < records; ++i) {
      auto r = std::make_shared<dsx::DeploymentRecord>(dsx::newDeploymentRecord(s.apiKey()));
      // Adding to 10000000 keeps the number at eight digits, so every id has 24 characters: record
      // 7 ends in 10000007.
      r->ID = "0123456789abcdef" + std::to_string(10000000 + i);
      r->UserID = "user-" + std::to_string(i % 3);
      r->SerialNumber = "THOR-" + std::to_string(i);
      r->DeviceName = "算力舱 " + std::to_string(i);
      r->ModelProvider = "modelscope";
      r->Status = "deploying";
      r->Stage = "transferring";
      r->Message = "正在传输模型文件到算力舱";
      r->StartedAt = dsx::Time::now().addSeconds(-i);
      // 64 GiB; the cast comes first because shifting a plain int by 36 would overflow.
      r->TotalBytes = int64_t(1) << 36;
      r->Files = {{"target", "model-00001-of-00011.safetensors", "transferring", 1, 2, 50},
                  {"draft", "draft.safetensors", "done", 2, 2, 100}};
      for (int j = 0; j < logs; ++j) {
        r->Logs.push_back({dsx::Time::now(), "正在下载模型文件 model-000" + std::to_string(j % 11) +
                                                 "-of-00011.safetensors (" +
                                                 std::to_string(j % 100) + "%)"});
      }
      store.records()[r->ID] = r;
    }
  });
  // The middle record, built by the same formula as the ids above: with 50 records it ends in
  // 10000025.
  const std::string target = "0123456789abcdef" + std::to_string(10000000 + records / 2);

  std::vector<double> samples;
  int64_t bytes = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    bool applied = s.records().update(target, [&](dsx::DeploymentRecord& r) {
      // The counter grows with each call, so no update repeats the values before it; Progress
      // cycles through 40 to 54.
      r.CurrentBytes = ++bytes;
      r.Progress = 40 + static_cast<int>(bytes % 15);
    });
    samples.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
    if (!applied) state.SkipWithError("update refused");
  }
  state.counters["median_ms"] = dsx::bench::percentile(samples, 0.50);
  state.counters["file_mib"] =
      static_cast<double>(std::filesystem::file_size(s.dataPath())) / (1024.0 * 1024.0);

  // Destroys the server before its folder is deleted; s dangles from here on, so the file size is
  // read above.
  server->reset();
  std::filesystem::remove_all(dir);
}

// Arguments are records, then log entries per record: 10,000 entries in total for the first pair,
// 40,000 for the second.
BENCHMARK(BM_UpdateRecord)
    ->Args({50, 200})
    ->Args({20, 2000})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

}  // namespace
