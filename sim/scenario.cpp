/*
 * Builds the built-in scenario and reads others from JSON text or a file. Loading runs in layers:
 * loadScenarioFile reads the text, parseScenario decodes it strictly, and validateScenario checks
 * the values and what must be unique across the whole scenario, calling validatePod for each pod.
 * Checking stops at the first problem, and each layer puts its own context in front of the
 * message.
 */
#include "sim/scenario.hpp"

#include <arpa/inet.h>

#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

#include "core/strings.hpp"

namespace dsx::sim {

namespace {

// Stream formatting drops trailing zeros: 86400 prints as "86400", where std::to_string would give
// "86400.000000".
std::string formatSeconds(double seconds) {
  std::ostringstream out;
  out << seconds;
  return out.str();
}

bool parsesAsIP(const std::string& ip) {
  // 16 bytes hold an IPv6 address, the larger of the two results; the bytes themselves are not
  // used.
  unsigned char buf[16];
  return inet_pton(AF_INET, ip.c_str(), buf) == 1 || inet_pton(AF_INET6, ip.c_str(), buf) == 1;
}

bool absoluteDirectory(std::string_view root) {
  if (root.empty() || root.front() != '/' || root == "/") return false;
  // The explicit length 3 keeps the NUL in the search set; a plain literal would end before it.
  return root.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

Status validatePod(const ScenarioPod& pod, const std::string& where) {
  // Puts the pod's position in front of each message, as in "scenario: users[0].pods[1]:
  // serialNumber is blank".
  auto bad = [&](std::string text) { return fail(where + ": " + text); };
  if (isBlank(pod.SerialNumber)) return bad("serialNumber is blank");
  // The host path carries the serial number as one segment; the router sees it decoded, so a
  // "/" inside it could not be told from a path separator.
  if (!isBareName(pod.SerialNumber)) return bad("serialNumber must be one path segment");
  if (!parsesAsIP(pod.IP)) return bad("ip " + pod.IP + " is not an IP address");
  if (pod.AgentPort < 0 || pod.AgentPort > 65535) return bad("agentPort out of range");
  if (pod.MemoryTotalBytes <= 0) return bad("memoryTotalBytes must be above 0");
  if (pod.SystemMemoryBytes < 0 || pod.SystemMemoryBytes > pod.MemoryTotalBytes)
    return bad("systemMemoryBytes must lie within 0..memoryTotalBytes");
  if (!absoluteDirectory(pod.Store.Root)) return bad("store root must be an absolute directory");
  for (const auto& [key, file] : pod.Store.Files) {
    // Splits at the first slash and requires a bare name on both sides, so "role/a/b" fails
    // because "a/b" still holds a slash.
    auto slash = key.find('/');
    if (slash == std::string::npos || !isBareName(key.substr(0, slash)) ||
        !isBareName(key.substr(slash + 1)))
      return bad("store file " + key + " is not role/name");
    if (file.Size < 0) return bad("store file " + key + " has a negative size");
  }
  for (const auto& [id, service] : pod.Services) {
    if (isBlank(id)) return bad("a service id is blank");
    if (service.Deploy && (service.Deploy->StartedAt < 0 || service.Deploy->FinishedAt < 0))
      return bad("service " + id + ": deploy times must not be negative");
  }
  return {};
}

}  // namespace

// True for a name that can stand as a single path segment: not empty, not "." or "..", and without
// a slash or NUL.
bool isBareName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// One user with four pods, each with its own serial number and address, as validateScenario
// demands. Pod C starts offline with an error and pod A has a model process already holding 20
// GiB, so these states can be seen without writing a scenario. Fields not named keep their
// defaults.
Scenario defaultScenario() {
  Scenario s;
  ScenarioUser demo{.ID = "demo"};
  ScenarioPod a{.SerialNumber = "THOR-SIM-0001", .Name = "Thor 算力舱 A", .IP = "127.0.0.11"};
  a.Ollama.push_back(HostOllamaProcess{.PkgID = "com.hbxapp.ollama",
                                       .Name = "qwen3:32b",
                                       .Model = "qwen3:32b",
                                       .MemoryUsage = uint64_t(20 * kGiB)});
  ScenarioPod b{.SerialNumber = "THOR-SIM-0002", .Name = "Thor 算力舱 B", .IP = "127.0.0.12"};
  ScenarioPod c{.SerialNumber = "THOR-SIM-0003",
                .Name = "Thor 算力舱 C",
                .IP = "127.0.0.13",
                .Online = false,
                .LastError = "device is offline"};
  ScenarioPod orin{.SerialNumber = "ORIN-SIM-0001",
                   .Name = "Orin 算力舱",
                   .Model = "Jetson AGX Orin",
                   .IP = "127.0.0.14",
                   .MemoryTotalBytes = 64 * kGiB};
  demo.Pods = {a, b, c, orin};
  s.Users.push_back(std::move(demo));
  return s;
}

Status validateScenario(const Scenario& s) {
  const auto& t = s.Timings;
  if (t.DownloadBytesPerSecond <= 0 || t.TransferBytesPerSecond <= 0)
    return fail("scenario: timings: bandwidths must be above 0");
  // A new duration in Timings has to be added to this list, or it goes unchecked.
  for (double d :
       {t.QueuedSeconds, t.CheckingSeconds, t.VerifyingSeconds, t.ImageLoadSeconds,
        t.CacheRestoreSeconds, t.MemoryReleaseSeconds, t.StartingSeconds, t.LoadingWeightsSeconds,
        t.InitializingKVSeconds, t.CompilingKernelsSeconds, t.HealthCheckSeconds}) {
    // NaN compares false with everything, so d < 0 alone would let it through.
    if (!std::isfinite(d) || d < 0)
      return fail("scenario: timings: durations must not be negative");
    if (d > kMaxScenarioSeconds)
      return fail("scenario: timings: a duration of " + formatSeconds(d) +
                  " s is longer than a day of simulated time (" +
                  formatSeconds(kMaxScenarioSeconds) + " s)");
  }
  if (t.ModelServiceMemoryBytes < 0)
    return fail("scenario: timings: modelServiceMemoryBytes must not be negative");

  // Declared outside the user loop, so a serial number or address may not be repeated under
  // another user either.
  std::set<std::string> users, serials, ips;
  for (size_t u = 0; u < s.Users.size(); ++u) {
    const auto& user = s.Users[u];
    std::string where = "scenario: users[" + std::to_string(u) + "]";
    // Ids are compared exactly, so "demo " would otherwise count as a different user from "demo".
    if (isBlank(user.ID) || trimmed(user.ID) != user.ID)
      return fail(where + ": id must be non-blank without surrounding blanks");
    if (!users.insert(user.ID).second) return fail(where + ": duplicate user id " + user.ID);
    for (size_t p = 0; p < user.Pods.size(); ++p) {
      const auto& pod = user.Pods[p];
      std::string podWhere = where + ".pods[" + std::to_string(p) + "]";
      // The pod's own fields come first, so only a valid serial number and address enter the sets.
      if (auto st = validatePod(pod, podWhere); !st) return st;
      if (!serials.insert(pod.SerialNumber).second)
        return fail(podWhere + ": duplicate serialNumber " + pod.SerialNumber);
      // Each pod's model endpoint listens on its own address.
      if (!ips.insert(pod.IP).second) return fail(podWhere + ": duplicate ip " + pod.IP);
    }
  }
  return {};
}

Result<Scenario> parseScenario(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return fail(Error::wrap("scenario: ", v.error()));
  Scenario s;
  // Starts from the defaults in Scenario. Decoding proves the shape only, so the values are
  // checked separately afterwards.
  if (auto st = json::fromJSON(*v, s, json::Mode::Strict); !st)
    return fail(Error::wrap("scenario: ", st.error()));
  if (auto st = validateScenario(s); !st) return fail(st.error());
  return s;
}

Result<Scenario> loadScenarioFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("scenario " + path + ": cannot be read");
  std::stringstream text;
  text << in.rdbuf();
  auto s = parseScenario(text.str());
  // The path goes in front of parseScenario's own prefix: "world.json: scenario: ...".
  if (!s) return fail(Error::wrap(path + ": ", s.error()));
  return s;
}

}  // namespace dsx::sim
