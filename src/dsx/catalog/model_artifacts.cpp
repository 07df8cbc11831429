/*
 * Turns manifest entries into download lists for one hub. The provider name is normalized first,
 * then selects each model's source, its file list and the address layout. Each file is checked
 * before its address is built, and the first fault ends the whole call, so callers get complete
 * lists or an error.
 */
#include "dsx/catalog/model_artifacts.hpp"

#include <boost/url.hpp>

#include "core/strings.hpp"
#include "dsx/catalog/build_constants.hpp"
#include "dsx/catalog/text_rules.hpp"

namespace dsx {

namespace urls = boost::urls;

namespace {

// Bytes left as they are in a path segment; every other byte is written as %XX.
constexpr auto kSegmentChars = urls::unreserved_chars + urls::grammar::lut_chars("$&+:=@");

// Trims value and escapes each "/"-separated segment; empty, "." and ".." segments are refused
// so that no value can step out of its place in the address.
Result<std::string> cleanURLPath(std::string_view value) {
  std::string out;
  // Only the ends of the whole value are trimmed: " org/my model " becomes "org/my%20model". Input
  // must not be escaped already, because "%" is itself escaped and "a%2Fb" would turn into
  // "a%252Fb".
  for (const auto& segment : split(trim(value), '/')) {
    // A doubled slash as in "a//b" gives an empty segment and is refused, not collapsed.
    if (segment.empty() || segment == "." || segment == "..") {
      return fail("model source path is invalid");
    }
    if (!out.empty()) out += '/';
    out += urls::encode(segment, kSegmentChars);
  }
  return out;
}

}  // namespace

Result<std::string> normalizeModelProvider(std::string_view provider) {
  // Trimming and lower-casing come before the comparison, so " HuggingFace " is accepted as
  // "huggingface".
  std::string p = toLower(trim(provider));
  if (p.empty()) return std::string(kDefaultModelProvider);
  if (p == kProviderHuggingFace || p == kProviderModelScope) return p;
  return fail("modelProvider must be huggingface or modelscope");
}

Result<std::string> modelArtifactURL(std::string_view provider, std::string_view repository,
                                     std::string_view revision, std::string_view path) {
  auto repo = cleanURLPath(repository);
  if (!repo) return fail(repo.error());
  auto rev = cleanURLPath(revision);
  if (!rev) return fail(rev.error());
  auto file = cleanURLPath(path);
  if (!file) return fail(file.error());
  std::string tail = *repo + "/resolve/" + *rev + "/" + *file;
  // The provider is compared exactly, so callers pass a normalized name; " ModelScope" would end
  // in the error below. The hubs share the tail and differ in host and in the "/models/" prefix.
  if (provider == kProviderModelScope) {
    return "https://" + std::string(build::kModelScopeHost) + "/models/" + tail;
  }
  if (provider == kProviderHuggingFace) {
    return "https://" + std::string(build::kHuggingFaceHost) + "/" + tail;
  }
  return fail("unsupported model provider");
}

Result<ModelArtifacts> modelArtifacts(std::string_view provider,
                                      const runtimeModelManifest& manifest) {
  // Harmless when the other overload has already normalized the name, since a normalized name maps
  // to itself.
  auto normalized = normalizeModelProvider(provider);
  if (!normalized) return fail(normalized.error());
  const std::string& p = *normalized;

  ModelArtifacts out;
  for (const auto& model : manifest.Models) {
    if (!isSinglePathElement(model.Role)) {
      return fail("model manifest role " + dsx::quoted(model.Role) + " is invalid");
    }
    // Only the chosen hub's source is needed here; a gap in the other hub's entry does not matter.
    auto source = model.Sources.find(p);
    if (source == model.Sources.end() || isBlank(source->second.Repository) ||
        isBlank(source->second.Revision)) {
      return fail("model manifest has no " + p + " source for " + model.Role);
    }
    // Binds to one of the two lists without copying. A hub list of two files replaces a default
    // list of five, leaving two.
    const auto& files = source->second.Files.empty() ? model.Files : source->second.Files;
    std::vector<ArtifactFile> list;
    for (const auto& file : files) {
      std::string_view path = trim(file.Path);
      // These checks repeat those of the manifest validation because this overload accepts a
      // manifest from any caller.
      if (path.empty() || !isSinglePathElement(path) || file.Size < 1 || file.SHA256.size() != 64) {
        return fail("model manifest file " + dsx::quoted(file.Path) + " is invalid");
      }
      if (!isHexText(file.SHA256)) {
        return fail("model manifest SHA256 for " + dsx::quoted(file.Path) + " is invalid");
      }
      auto url = modelArtifactURL(p, source->second.Repository, source->second.Revision, path);
      if (!url) return fail(url.error());
      // The path is a view into the manifest, so the entry takes its own copy. The digest may come
      // in either case and is stored in lower case.
      list.push_back(ArtifactFile{.Name = std::string(path),
                                  .Size = file.Size,
                                  .SHA256 = toLower(file.SHA256),
                                  .URLs = {},
                                  .URL = std::move(*url)});
      out.TotalSize += file.Size;
    }
    // Relies on unique roles: a repeated one would replace the earlier list while TotalSize kept
    // both.
    out.Files[model.Role] = std::move(list);
  }
  return out;
}

Result<ModelArtifacts> modelArtifacts(std::string_view provider) {
  // Done before loading, so an unknown provider is reported ahead of any manifest fault.
  auto normalized = normalizeModelProvider(provider);
  if (!normalized) return fail(normalized.error());
  auto manifest = loadRuntimeModelManifest();
  if (!manifest) return fail(manifest.error());
  return modelArtifacts(*normalized, *manifest);
}

}  // namespace dsx
