/*
 * Assembles the catalog document in one pass from the image descriptor, the optional cache
 * release, the manifest and constants. All inputs are loaded before the document is started, so a
 * failure never yields a partly filled one. Two facts drawn from those inputs, whether the image
 * uses OCI and whether a release exists, decide both the variable capability flags and which
 * artifact groups appear. The image is moved into the document near the end, after its last use.
 */
#include "dsx/catalog/descriptor.hpp"

#include "dsx/config/runtime_memory.hpp"

#include "dsx/catalog/build_constants.hpp"
#include "dsx/catalog/model_artifacts.hpp"
#include "dsx/config/limits.hpp"

namespace dsx {

namespace {

// Serves as both the package name and the model name, so the two stay equal.
constexpr std::string_view kDisplayName = "Vela 3.8 27B KestrelRun";
// The context length the screens start from; a request that names none gets the settings'
// own default.
constexpr int64_t kCatalogContextLength = 65000;

// Flattens the manifest for display: file lists are reduced to a count and a byte total, and each
// hub keeps just its repository and revision. It checks nothing itself and relies on the loader
// for a valid manifest.
ModelSourcesDescriptor modelSources(const runtimeModelManifest& m) {
  ModelSourcesDescriptor out{.Policy = m.Policy,
                             .Detection = m.Detection,
                             .RegionProviders = m.RegionProviders,
                             .Integrity = m.Integrity,
                             .Cache = m.Cache,
                             .TotalSize = 0,
                             .Models = {}};
  for (const auto& model : m.Models) {
    // The counts describe the files of the default hub; both hubs serve the same files.
    const auto* files = &model.Files;
    // A non-empty ModelScope list replaces the default list as a whole; the two are not merged.
    // The pointer refers into the manifest, so no list is copied.
    auto ms = model.Sources.find(std::string(kProviderModelScope));
    if (ms != model.Sources.end() && !ms->second.Files.empty()) files = &ms->second.Files;

    RuntimeModelSourceDescriptor source{.Role = model.Role,
                                        .Name = model.Name,
                                        .Destination = model.Destination,
                                        .FileCount = static_cast<int64_t>(files->size()),
                                        .Size = 0,
                                        .Providers = {}};
    // With files of 10 and 20 bytes in one model and a single 5-byte file in another, the sizes
    // are 30 and 5 and TotalSize ends at 35.
    for (const auto& file : *files)
      source.Size += file.Size;
    // Every hub in the manifest is listed, but a hub's own file list is not shown, nor does one
    // other than ModelScope's affect the counts above.
    for (const auto& [provider, s] : model.Sources) {
      source.Providers[provider] = {.Repository = s.Repository, .Revision = s.Revision};
    }
    out.TotalSize += source.Size;
    out.Models.push_back(std::move(source));
  }
  return out;
}

// The integer entry uses the bounds and no options; the select entry uses options and sets its
// bounds to null, which leaves them out of the JSON. The option values must stay among the names
// that normalizeModelProvider accepts.
std::vector<ParameterDescriptor> parameters() {
  return {
      ParameterDescriptor{
          .ID = "contextLength",
          .Label = "上下文长度",
          .Type = "integer",
          .Unit = "tokens",
          .Default = kCatalogContextLength,
          .Min = config::kMinContextLength,
          .Max = config::kMaxContextLength,
          .Step = 1,
          .Fixed = false,
          .Description = "上下文范围：65K～265K。265K 档对应实际 262144 tokens。",
          .Options = {},
      },
      ParameterDescriptor{
          .ID = "modelProvider",
          .Label = "模型下载源",
          .Type = "select",
          .Unit = "",
          .Default = std::string(kProviderModelScope),
          .Min = nullptr,
          .Max = nullptr,
          .Step = nullptr,
          .Fixed = false,
          .Description = "从固定 revision 下载，按文件大小和 SHA-256 校验后传输到算力舱。",
          .Options = {{.Value = "modelscope", .Label = "ModelScope"},
                      {.Value = "huggingface", .Label = "Hugging Face"}},
      },
  };
}

}  // namespace

Result<Descriptor> buildDescriptor(const DescriptorSources& sources) {
  RuntimeImageDescriptor image = runtimeImageDescriptor(sources.env);
  if (auto st = validateRuntimeImageDescriptor(image); !st) {
    return fail(Error::wrap("runtime image metadata is invalid: ", st.error()));
  }
  // The result has two layers: the outer one tells whether loading failed, the inner one whether
  // there is a release at all. Validation compares the release with the image, which is why the
  // image is checked first.
  auto release = loadRuntimeCacheRelease(sources.env);
  if (!release) return fail(Error::wrap("runtime cache metadata is invalid: ", release.error()));
  if (*release) {
    if (auto st = validateRuntimeCacheRelease(**release, image); !st) {
      return fail(Error::wrap("runtime cache metadata is invalid: ", st.error()));
    }
  }
  auto manifest = sources.loadManifest();
  if (!manifest) return fail(Error::wrap("model manifest metadata is invalid: ", manifest.error()));

  // Both flags are taken now because the image is moved away further down.
  const bool oci = runtimeImageUsesOCI(image);
  const bool warmCache = release->has_value();

  Descriptor d;
  d.ProtocolVersion = std::string(build::kProtocolVersion);
  d.MinHostProtocolVersion = "1.0";
  d.Package = std::string(build::kPackageID);
  d.Name = std::string(kDisplayName);
  // The context limits and default come from the same constants as the "contextLength" parameter,
  // so the model block and the input field agree.
  d.Model = ModelDescriptor{.Name = std::string(kDisplayName),
                            .ContextLength = kCatalogContextLength,
                            .MinContextLength = config::kMinContextLength,
                            .MaxContextLength = config::kMaxContextLength,
                            .SafeReserveBytes = config::StartupHeadroomBytes,
                            .MaxConcurrency = config::kMaxConcurrency,
                            .NetworkDrivePath = std::string(kNetworkDrivePath),
                            .ReuseAcrossDevices = true};
  d.SupportedDevices = {"Thor", "T5000"};
  // Only the last two flags depend on the inputs. "runtimeCache" stays true without a release,
  // while "warmCache" then turns false.
  d.Capabilities = {
      {"multiMachine", true},         {"networkDriveReuse", true},
      {"prebuiltImages", true},       {"stopExistingConfirmation", true},
      {"cancelDeployment", true},     {"unifiedProgress", true},
      {"runtimeCache", true},         {"customConcurrency", false},
      {"customContextLength", true},  {"selectiveProcessStop", true},
      {"piAgentConfig", true},        {"restartStopped", true},
      {"deleteArtifacts", true},      {"modelResources", true},
      {"runtimeModelDownload", true}, {"modelSourceSelection", true},
      {"warmCache", warmCache},       {"ociRuntimePull", oci},
  };
  // An OCI image has no file entry here; "ociRuntimePull" announces it instead. With an OCI image
  // and no release, Artifacts stays empty.
  if (!oci) {
    d.Artifacts["runtime-image"] = ArtifactGroup{
        .Name = "Vela 3.8 27B 预构建运行环境（不含模型权重）",
        .Repository = std::string(build::kRegistryCDNHost),
        .Files = {runtimeImageArtifact(image)},
    };
  }
  if (warmCache) {
    // Refers into the loaded release, which lives until the function returns; the document
    // receives copies.
    const RuntimeCacheDescriptor& c = (*release)->Descriptor;
    d.Artifacts["runtime-cache"] = ArtifactGroup{
        .Name = "Vela 3.8 27B 预热 CUDA 缓存",
        .Repository = std::string(build::kRegistryCDNHost),
        .Files = {ArtifactFile{
            .Name = c.Name, .Size = c.Size, .SHA256 = c.SHA256, .URLs = {}, .URL = c.URL}},
    };
    d.RuntimeCache = c;  // the profile stays private
  }
  d.RuntimeImage = std::move(image);
  d.ModelSources = modelSources(*manifest);
  // The one mode carries the concurrency ceiling. Its empty image is still written to the JSON.
  d.Modes = {ModeDescriptor{
      .ID = "custom",
      .Title = "运行参数",
      .MaxNumSeqs = config::kMaxConcurrency,
      .Description = "默认 65K，最多可以设置为 265K。",
      .Pros = {"默认使用 134 已验证的参数", "可切换单路长上下文"},
      .Cons = {"长上下文请求仍受 KV Cache 总容量限制"},
      .Image = "",
  }};
  d.Parameters = parameters();
  return d;
}

}  // namespace dsx
