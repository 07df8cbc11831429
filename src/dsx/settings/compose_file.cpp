/*
 * Turns a deployment's settings into the text of the Compose file that runs the model service on
 * the device. composeForSettings first checks the numbers, then the provider, then what the device
 * reported, and returns the first error it meets, so no text is made from refused input. It then
 * derives the image, cache directory and addresses and passes them as an ordered list to
 * fillTemplate. Nothing is written or started here, and the functions keep no state between calls.
 */
#include "dsx/settings/compose_file.hpp"

#include <boost/asio/ip/address.hpp>
#include <vector>

#include "core/strings.hpp"
#include "dsx/catalog/cache_directory.hpp"
#include "dsx/catalog/model_artifacts.hpp"
#include "dsx/catalog/model_service.hpp"
#include "dsx/catalog/runtime_image.hpp"
#include "dsx/config/limits.hpp"

namespace dsx {

namespace {

// %s and %d insert their value as it is, %q as a double-quoted string with backslash escapes
// (also a valid YAML double-quoted scalar). The text has no other "%".
constexpr std::string_view kComposeTemplate = R"yaml(services:
  vela:
    image: %s
    pull_policy: missing
    restart: unless-stopped
    network_mode: host
    ipc: host
    gpus: all
    init: true
    logging:
      driver: local
      options:
        max-size: 200m
        max-file: "5"
    healthcheck:
      test:
        - CMD-SHELL
        - >-
          python3 -c "import json,urllib.request; response=json.load(urllib.request.urlopen('http://%s/v1/models', timeout=3)); raise SystemExit(0 if response.get('data') else 1)"
      interval: 10s
      timeout: 5s
      retries: 120
      start_period: 15m
    volumes:
      - ${HBX_AGENT_CACHE_DIR}/%s/cache:/root/.cache
      - %q
      - %q
    environment:
      HF_HUB_OFFLINE: "1"
      TORCH_CUDA_ARCH_LIST: "11.0"
    command:
      - serve
      - /models/uncensored
      - --backend
      - cuda
      - --drafter
      - /models/dflash2
      - --name
      - %s
      - --host
      - %q
      - --port
      - "%d"
      - --context
      - "%d"
      - --parallel
      - "%d"
      - --no-thinking
      - --prefill-fp8
      - --no-update-check
)yaml";

// The template with its verbs replaced, in order, by values (integers already in decimal).
std::string fillTemplate(std::string_view tmpl, const std::vector<std::string>& values) {
  // One pass over the template, and inserted values are not scanned again, so a "%" inside a
  // storage root stays as it is. With the values image and a/b, "x %s %q" becomes x image "a/b".
  // Only q is treated differently: s and d both insert the text unchanged. Once the values run
  // out, remaining verbs are copied literally.
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] == '%' && i + 1 < tmpl.size() && next < values.size()) {
      char verb = tmpl[++i];
      out += verb == 'q' ? dsx::quoted(values[next]) : values[next];
      ++next;
      continue;
    }
    out += tmpl[i];
  }
  return out;
}

// A storage root the volume entries can be built on: absolute and on one line.
bool validStorageRoot(std::string_view root) {
  // The explicit length 3 makes the NUL part of the searched set; without it the view would end
  // before that character. An empty root fails the first test.
  return root.starts_with('/') &&
         root.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

// A zone ("fe80::1%eth0") is refused: the parser would take any text after the "%", and the
// address is written into the health check's shell command.
bool validLanIP(std::string_view ip) {
  if (ip.find('%') != std::string_view::npos) return false;
  // The error-code overload reports a bad address through ec instead of throwing. IPv4 and IPv6
  // texts are both accepted, host names are not.
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(std::string(ip), ec);
  return !ec;
}

Result<std::string> composeForSettings(int64_t concurrency, int64_t contextLength,
                                       std::string_view modelProvider,
                                       const config::DeploymentMode& /*mode*/,
                                       std::string_view lanIP, bool /*olderForm*/,
                                       std::string_view storageRoot, const EnvLookup& env) {
  if (concurrency < 1 || concurrency > config::kMaxConcurrency) {
    return fail("concurrency must be between 1 and " + std::to_string(config::kMaxConcurrency));
  }
  if (contextLength < config::kMinContextLength || contextLength > config::kMaxContextLength) {
    return fail("context length must be between " + std::to_string(config::kMinContextLength) +
                " and " + std::to_string(config::kMaxContextLength) + " tokens");
  }
  // Long contexts are limited to one request at a time. A length exactly at the threshold still
  // allows a higher concurrency; one token more requires 1.
  if (contextLength > config::kSingleStreamContextThreshold && concurrency != 1) {
    return fail("context length above " + std::to_string(config::kSingleStreamContextThreshold) +
                " tokens requires concurrency 1");
  }
  // The normalized provider, not the caller's spelling, goes into the choice of the cache
  // directory below.
  auto provider = normalizeModelProvider(modelProvider);
  if (!provider) return fail(provider.error());

  // Both device values are trimmed before the checks, and the trimmed copies are the ones used
  // from here on, so a trailing newline in the device's answer does no harm.
  std::string root = trimmed(storageRoot);
  if (!validStorageRoot(root)) return fail("device returned an invalid artifact storage root");
  std::string ip = trimmed(lanIP);
  if (!validLanIP(ip)) return fail("device returned an invalid LAN IP address");

  // The descriptor is validated before the cache directory is worked out, because that directory
  // is derived from it as well as from the settings.
  RuntimeImageDescriptor image = runtimeImageDescriptor(env);
  if (auto st = validateRuntimeImageDescriptor(image); !st) {
    return fail(Error::wrap("runtime image metadata is invalid: ", st.error()));
  }
  auto cacheDirectory = runtimeCacheDirectory(concurrency, contextLength, *provider, image, env);
  if (!cacheDirectory) return fail(cacheDirectory.error());

  std::string imageReference = trimmed(image.Image);
  if (imageReference.empty()) imageReference = releaseImageReference();
  std::string port = std::to_string(kModelServicePort);
  std::string healthHost = ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;

  // The order must follow the verbs in the template, since values are matched by position alone.
  // All of them are strings, so a swap, say of context length and concurrency, would compile and
  // give a wrong file. A verb added to the template needs its value at the same place here.
  return fillTemplate(kComposeTemplate, {
                                            imageReference,
                                            healthHost + ":" + port,
                                            *cacheDirectory,
                                            root + "/target:/models/uncensored:ro",
                                            root + "/draft:/models/dflash2:ro",
                                            std::string(kServedModelName),
                                            ip,
                                            port,
                                            std::to_string(contextLength),
                                            std::to_string(concurrency),
                                        });
}

}  // namespace dsx
