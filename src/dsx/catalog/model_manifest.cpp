/*
 * Decodes the manifest and accepts it only if it fits the fixed expectations below: exact header
 * values, known roles with set destinations, and pinned sources on both hubs. Loading passes the
 * embedded text to decoding, which passes the result to validation, so a manifest obtained through
 * either has been checked in full. Checks stop at the first fault, which makes their order decide
 * the message.
 */
#include "dsx/catalog/model_manifest.hpp"

#include <array>
#include <set>

#include "core/embedded.hpp"
#include "core/strings.hpp"
#include "dsx/catalog/text_rules.hpp"

namespace dsx {

namespace {

struct ExpectedRole {
  std::string_view role;
  std::string_view destination;
};
// Validation requires exactly these roles. A new entry makes manifests without that role fail, and
// the closing error text names the roles by hand.
constexpr std::array<ExpectedRole, 2> kExpectedRoles = {
    {{"target", "/model"}, {"draft", "/draft"}}};

// Both hubs must be present for every model; checked in this order.
constexpr std::array<std::string_view, 2> kRequiredProviders = {"huggingface", "modelscope"};

// The pointer refers into the constant table and stays valid for the whole run; null means an
// unknown role.
const ExpectedRole* expectedRole(std::string_view role) {
  for (const auto& r : kExpectedRoles) {
    if (r.role == role) return &r;
  }
  return nullptr;
}

}  // namespace

Status validateRuntimeManifestFiles(std::string_view label,
                                    const std::vector<runtimeManifestFile>& files) {
  if (files.empty()) return fail("model manifest has no files for " + std::string(label));
  std::set<std::string, std::less<>> seen;
  for (const auto& file : files) {
    // The trimmed path is what gets checked and remembered, so "a.bin" and " a.bin " count as
    // duplicates. Case still matters.
    std::string_view path = trim(file.Path);
    if (path.empty() || !isSinglePathElement(path) || file.Size < 1 || file.SHA256.size() != 64) {
      return fail("model manifest file " + dsx::quoted(file.Path) + " for " + std::string(label) +
                  " is invalid");
    }
    if (!isHexText(file.SHA256)) {
      return fail("model manifest SHA256 for " + dsx::quoted(file.Path) + " is invalid");
    }
    if (!seen.emplace(path).second) {
      return fail("model manifest file " + dsx::quoted(path) + " for " + std::string(label) +
                  " is duplicated");
    }
  }
  return {};
}

Status validateRuntimeModelManifest(const runtimeModelManifest& m) {
  // Header values must match exactly, without trimming or case folding.
  if (m.Schema != kModelManifestSchema || m.Policy != "user-selected" ||
      m.Integrity != "size-and-sha256" || m.Cache != "device-persistent" || m.Models.empty()) {
    return fail("model manifest metadata is invalid");
  }
  std::set<std::string, std::less<>> seen;
  for (const auto& model : m.Models) {
    const ExpectedRole* expected = expectedRole(model.Role);
    if (expected == nullptr || model.Destination != expected->destination || isBlank(model.Name)) {
      return fail("model manifest role " + dsx::quoted(model.Role) + " is invalid");
    }
    if (!seen.insert(model.Role).second) {
      return fail("model manifest role " + dsx::quoted(model.Role) + " is duplicated");
    }
    // The default list is required even when both hubs bring lists of their own.
    if (auto st = validateRuntimeManifestFiles(model.Role, model.Files); !st) return st;
    for (std::string_view provider : kRequiredProviders) {
      auto it = model.Sources.find(std::string(provider));
      // The length rule keeps out branch names such as "main", whose content could change under
      // the recorded sizes and digests.
      if (it == model.Sources.end() || isBlank(it->second.Repository) ||
          it->second.Revision.size() != 40) {
        return fail("model manifest has no immutable " + std::string(provider) + " source for " +
                    model.Role);
      }
      if (!isHexText(it->second.Revision)) {
        return fail("model manifest " + std::string(provider) + " revision for " + model.Role +
                    " is invalid");
      }
      // An empty hub list is valid and means that the default list applies.
      if (!it->second.Files.empty()) {
        auto st = validateRuntimeManifestFiles(model.Role + "/" + std::string(provider),
                                               it->second.Files);
        if (!st) return st;
      }
    }
  }
  // Each role in the set is known and distinct, so an equal count proves that none is missing; a
  // manifest with just "target" gives 1 against 2.
  if (seen.size() != kExpectedRoles.size()) {
    return fail("model manifest must contain target and draft roles");
  }
  return {};
}

Result<runtimeModelManifest> decodeRuntimeModelManifest(std::string_view text) {
  runtimeModelManifest m;
  auto value = json::parse(text);
  if (!value) return fail(Error::wrap("decode model manifest: ", value.error()));
  if (auto st = json::fromJSON(*value, m, json::Mode::Lenient); !st) {
    return fail(Error::wrap("decode model manifest: ", st.error()));
  }
  // Passed on without the "decode model manifest: " prefix, which sets a rule violation apart from
  // unreadable JSON.
  if (auto st = validateRuntimeModelManifest(m); !st) return fail(st.error());
  return m;
}

Result<runtimeModelManifest> loadRuntimeModelManifest() {
  // The compiled-in document never changes: read and check it once.
  static const Result<runtimeModelManifest> manifest = [] {
    auto text = embedded("catalog/model_manifest.json");
    // A missing embedded document is treated as empty text, which is not valid JSON and so
    // surfaces as a decode error.
    return decodeRuntimeModelManifest(text ? *text : std::string_view());
  }();
  // Callers get a copy they may change freely. A failure is kept as well, so later calls return
  // the same error without another attempt.
  return manifest;
}

}  // namespace dsx
