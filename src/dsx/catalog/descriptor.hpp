// Descriptor: the catalog document from which the model-store screens learn everything they
// show and configure for this package.
//
// It is rebuilt on every request from the model manifest, the effective runtime image
// descriptor, the runtime cache release and constants; nothing is kept between requests.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "dsx/catalog/artifact_file.hpp"
#include "dsx/catalog/model_manifest.hpp"
#include "dsx/catalog/runtime_cache.hpp"
#include "dsx/catalog/runtime_image.hpp"

namespace dsx {

// The folder on the user's network drive that holds the downloads.
inline constexpr std::string_view kNetworkDrivePath = "/AI 模型/Thor Vela 3.8 27B KestrelRun/";

// Limits and storage facts of the model. The context values here must agree with those of the
// "contextLength" parameter, since the document states them in both places.
struct ModelDescriptor {
  std::string Name;
  int64_t ContextLength = 0;
  int64_t MinContextLength = 0;
  int64_t MaxContextLength = 0;
  // In bytes; buildDescriptor takes it from the startup headroom of the memory configuration.
  int64_t SafeReserveBytes = 0;
  int64_t MaxConcurrency = 0;
  std::string NetworkDrivePath;
  bool ReuseAcrossDevices = false;

  // Pairs each JSON key with a pointer to its member, so the mapping needs no instance. A new
  // member stays out of the JSON until it is listed here, and renaming a key changes the document
  // its readers see.
  static constexpr auto jsonFields() {
    using M = ModelDescriptor;
    return std::make_tuple(json::field("name", &M::Name),
                           json::field("contextLength", &M::ContextLength),
                           json::omitEmpty("minContextLength", &M::MinContextLength),
                           json::omitEmpty("maxContextLength", &M::MaxContextLength),
                           json::omitEmpty("safeReserveBytes", &M::SafeReserveBytes),
                           json::omitEmpty("maxConcurrency", &M::MaxConcurrency),
                           json::field("networkDrivePath", &M::NetworkDrivePath),
                           json::field("reuseAcrossDevices", &M::ReuseAcrossDevices));
  }
};

// A named set of downloadable files. The group's identifier is not stored here: it is the key in
// Descriptor::Artifacts, "runtime-image" or "runtime-cache".
struct ArtifactGroup {
  std::string Name;        // display name
  std::string Repository;  // where the files come from
  std::vector<ArtifactFile> Files;

  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("name", &ArtifactGroup::Name),
                           json::field("repository", &ArtifactGroup::Repository),
                           json::field("files", &ArtifactGroup::Files));
  }
};

// Where one hub keeps a model, pinned to a revision. The hub's name is the map key in
// RuntimeModelSourceDescriptor::Providers.
struct RuntimeModelProviderDescriptor {
  std::string Repository;
  std::string Revision;

  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("repository", &RuntimeModelProviderDescriptor::Repository),
                           json::field("revision", &RuntimeModelProviderDescriptor::Revision));
  }
};

// Summary of one manifest model, target or draft, without its individual files.
struct RuntimeModelSourceDescriptor {
  std::string Role;
  std::string Name;
  std::string Destination;
  // The count and the size describe the same list: ModelScope's own when it has one, otherwise the
  // model's default.
  int64_t FileCount = 0;
  int64_t Size = 0;
  // Keyed by hub name, so iteration is alphabetical: "huggingface" comes before "modelscope",
  // whichever is the default.
  std::map<std::string, RuntimeModelProviderDescriptor> Providers;

  static constexpr auto jsonFields() {
    using S = RuntimeModelSourceDescriptor;
    return std::make_tuple(json::field("role", &S::Role), json::field("name", &S::Name),
                           json::field("destination", &S::Destination),
                           json::field("fileCount", &S::FileCount), json::field("size", &S::Size),
                           json::field("providers", &S::Providers));
  }
};

// Manifest header plus one summary per model. The text fields and RegionProviders are copied from
// the manifest unchanged.
struct ModelSourcesDescriptor {
  // A manifest that passed validation can only give "user-selected" here; Integrity and Cache are
  // likewise fixed to one value each.
  std::string Policy;
  std::string Detection;
  std::map<std::string, std::string> RegionProviders;
  std::string Integrity;
  std::string Cache;
  // In bytes. A model counts once, although two hubs offer it, because a download uses one hub.
  int64_t TotalSize = 0;
  std::vector<RuntimeModelSourceDescriptor> Models;

  // Only the region map may be left out; the other keys are written even when their members are
  // empty.
  static constexpr auto jsonFields() {
    using S = ModelSourcesDescriptor;
    return std::make_tuple(
        json::field("policy", &S::Policy), json::field("detection", &S::Detection),
        json::omitEmpty("regionProviders", &S::RegionProviders),
        json::field("integrity", &S::Integrity), json::field("cache", &S::Cache),
        json::field("totalSize", &S::TotalSize), json::field("models", &S::Models));
  }
};

// A selectable way of running the service, with the texts shown for it.
struct ModeDescriptor {
  std::string ID;
  std::string Title;
  // An upper limit, not a default; buildDescriptor gives it the same value as
  // ModelDescriptor::MaxConcurrency.
  int64_t MaxNumSeqs = 0;
  std::string Description;
  std::vector<std::string> Pros;
  std::vector<std::string> Cons;
  // Left empty by buildDescriptor and written as an empty string, because its key is not marked
  // omitEmpty.
  std::string Image;

  static constexpr auto jsonFields() {
    using M = ModeDescriptor;
    return std::make_tuple(json::field("id", &M::ID), json::field("title", &M::Title),
                           json::field("maxNumSeqs", &M::MaxNumSeqs),
                           json::field("description", &M::Description),
                           json::field("pros", &M::Pros), json::field("cons", &M::Cons),
                           json::field("image", &M::Image));
  }
};

// One choice of a select parameter: Value is the identifier, such as "modelscope", and Label the
// text for people, such as "ModelScope".
struct ParameterOptionDescriptor {
  std::string Value;
  std::string Label;

  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("value", &ParameterOptionDescriptor::Value),
                           json::field("label", &ParameterOptionDescriptor::Label));
  }
};

// One shape for every kind of input field. Type tells which members count: an "integer" uses Min,
// Max and Step, a "select" uses Options, and the unused ones stay null or empty.
struct ParameterDescriptor {
  std::string ID;
  std::string Label;
  std::string Type;
  std::string Unit;
  // A JSON value rather than a fixed type, because the default is a number for "contextLength" and
  // a string for "modelProvider".
  json::Value Default;
  json::Value Min;  // null: left out
  json::Value Max;
  json::Value Step;
  bool Fixed = false;
  std::string Description;
  std::vector<ParameterOptionDescriptor> Options;

  static constexpr auto jsonFields() {
    using P = ParameterDescriptor;
    return std::make_tuple(
        json::field("id", &P::ID), json::field("label", &P::Label), json::field("type", &P::Type),
        json::omitEmpty("unit", &P::Unit), json::field("default", &P::Default),
        json::omitEmpty("min", &P::Min), json::omitEmpty("max", &P::Max),
        json::omitEmpty("step", &P::Step), json::field("fixed", &P::Fixed),
        json::omitEmpty("description", &P::Description), json::omitEmpty("options", &P::Options));
  }
};

// Root of the document. Its nested types each supply their own jsonFields, so a change to one of
// them alters the JSON without any edit here.
struct Descriptor {
  std::string ProtocolVersion;
  std::string MinHostProtocolVersion;
  std::string Package;
  std::string Name;
  ModelDescriptor Model;
  std::vector<std::string> SupportedDevices;
  // Unsupported features are entered as false rather than left out, so a reader can tell them from
  // unknown ones.
  std::map<std::string, bool> Capabilities;
  std::map<std::string, ArtifactGroup> Artifacts;
  RuntimeImageDescriptor RuntimeImage;
  // Empty when no release is configured; the key is then absent, in step with a false "warmCache"
  // and a missing "runtime-cache" group.
  std::optional<RuntimeCacheDescriptor> RuntimeCache;
  ModelSourcesDescriptor ModelSources;
  std::vector<ModeDescriptor> Modes;
  std::vector<ParameterDescriptor> Parameters;

  static constexpr auto jsonFields() {
    using D = Descriptor;
    return std::make_tuple(
        json::field("protocolVersion", &D::ProtocolVersion),
        json::field("minHostProtocolVersion", &D::MinHostProtocolVersion),
        json::field("package", &D::Package), json::field("name", &D::Name),
        json::field("model", &D::Model), json::field("supportedDevices", &D::SupportedDevices),
        json::field("capabilities", &D::Capabilities), json::field("artifacts", &D::Artifacts),
        json::field("runtimeImage", &D::RuntimeImage),
        json::omitEmpty("runtimeCache", &D::RuntimeCache),
        json::field("modelSources", &D::ModelSources), json::field("modes", &D::Modes),
        json::omitEmpty("parameters", &D::Parameters));
  }
};

// Where the document's data comes from; tests replace parts of it.
struct DescriptorSources {
  // The initializer runs for each new object, so a buildDescriptor call without arguments asks for
  // the process environment again.
  EnvLookup env = processEnvironment();
  // Must hold a callable, as buildDescriptor calls it without a test and an empty std::function
  // throws. A replacement must also deliver a valid manifest, because its result is not validated
  // again.
  std::function<Result<runtimeModelManifest>()> loadManifest = loadRuntimeModelManifest;
};

// The catalog document, or the first fault in the order image, cache, manifest; the error text
// starts with "runtime image metadata is invalid: ", "runtime cache metadata is invalid: " or
// "model manifest metadata is invalid: ".
Result<Descriptor> buildDescriptor(const DescriptorSources& sources = {});

}  // namespace dsx
