// Request-body parsing of the largest bodies a caller can send (1 MiB): an object of 80,000
// keys refused by strict decoding at its first unknown key, and a parameters map of 70,000
// names decoded whole. Both must stay linear: a few milliseconds each.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "core/json.hpp"

namespace {

struct Body {
  std::string SerialNumber;
  std::map<std::string, dsx::json::Value> Parameters;
  static constexpr auto jsonFields() {
    return std::make_tuple(dsx::json::field("serialNumber", &Body::SerialNumber),
                           dsx::json::field("parameters", &Body::Parameters));
  }
};

void BM_UnknownKeys(benchmark::State& state) {
  std::string text = "{";
  for (int i = 0; i < 80000; ++i)
    text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
  text += "}";
  for (auto _ : state) {
    Body body;
    auto st = dsx::json::decodeFirst(text, body, dsx::json::Mode::Strict);
    benchmark::DoNotOptimize(st);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_UnknownKeys)->Unit(benchmark::kMillisecond);

void BM_ParameterNames(benchmark::State& state) {
  std::string text = R"({"serialNumber":"S1","parameters":{)";
  for (int i = 0; i < 70000; ++i)
    text += (i ? ",\"p" : "\"p") + std::to_string(i) + "\":1";
  text += "}}";
  for (auto _ : state) {
    Body body;
    auto st = dsx::json::decodeFirst(text, body, dsx::json::Mode::Strict);
    benchmark::DoNotOptimize(st);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_ParameterNames)->Unit(benchmark::kMillisecond);

}  // namespace
