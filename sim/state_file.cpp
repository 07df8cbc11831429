/*
 * Keeps a scenario as versioned JSON in a file named after the drive folder. Reading parses,
 * decodes strictly, checks the version and validates before handing the world over, and its errors
 * name the path. Writing wraps the world with the current version.
 */
#include "sim/state_file.hpp"

#include "core/atomic_file.hpp"
#include "core/read_file.hpp"

namespace dsx::sim {

Result<std::string> stateFilePath(const std::string& drive) {
  std::string folder = drive;
  // Stopping at one character leaves "/" recognizable as the root, while "/x/drive//" becomes
  // "/x/drive".
  while (folder.size() > 1 && folder.back() == '/')
    folder.pop_back();
  if (folder.empty() || folder == "/")
    return fail("the drive " + drive + " has no folder beside it for the state file");
  return folder + ".state.json";
}

Result<std::optional<Scenario>> readStateFile(const std::string& path) {
  bool missing = false;
  auto text = readWholeFile(path, &missing);
  // Tested before the read error, so a first start without a file is not a failure.
  if (missing) return std::optional<Scenario>();
  auto where = [&](std::string_view what) {
    return "state file " + path + ": " + std::string(what);
  };
  if (!text) return fail(Error::wrap(where(""), text.error()));
  auto value = json::parse(*text);
  if (!value) return fail(Error::wrap(where(""), value.error()));
  StateFile file;
  if (auto st = json::fromJSON(*value, file, json::Mode::Strict); !st)
    return fail(Error::wrap(where(""), st.error()));
  // Version starts at 0, so a document that leaves it unset is refused here.
  if (file.Version != kStateFileVersion)
    return fail(where("version " + std::to_string(file.Version) + " is not " +
                      std::to_string(kStateFileVersion)));
  // The simulator's start does not validate a restored world again, so this check must stay.
  if (auto st = validateScenario(file.Kept); !st) return fail(Error::wrap(where(""), st.error()));
  return std::optional<Scenario>(std::move(file.Kept));
}

Status writeStateFile(const std::string& path, const Scenario& world) {
  StateFile file{.Version = kStateFileVersion, .Kept = world};
  return writeFileAtomically(path, json::encodeIndented(json::toJSON(file)) + "\n");
}

}  // namespace dsx::sim
