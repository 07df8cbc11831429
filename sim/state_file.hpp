// The state file: the simulated world kept on disk, so that hostbridge-sim restarted on the same
// network drive finds its pods as they were, the way a real pod's disk keeps them.
//
// It lies next to the drive folder, never inside it (the drive's files are the network drive's):
// for the drive /x/.run/drive it is /x/.run/drive.state.json. It holds a version and the world as
// a scenario (World::snapshot), and is replaced atomically, so a crash at any moment leaves the
// previous or the new world, never a part of one:
//
//   {"version": 1, "world": {"host": {...}, "timings": {...}, "users": [...]}}
#pragma once

#include <optional>
#include <string>

#include "core/error.hpp"
#include "sim/scenario.hpp"

namespace dsx::sim {

inline constexpr int64_t kStateFileVersion = 1;

struct StateFile {
  int64_t Version = 0;
  Scenario Kept;  // the world
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("version", &StateFile::Version),
                           json::field("world", &StateFile::Kept));
  }
};

// DRIVE.state.json for the drive folder DRIVE (a trailing "/" ignored); an error for the root
// folder, which has no place beside it.
Result<std::string> stateFilePath(const std::string& drive);

// The world kept in path; nullopt when there is no such file. A file that cannot be read, is
// not JSON, has a key a state file does not have, another version, or a world that is not a
// valid scenario is an error that says so.
Result<std::optional<Scenario>> readStateFile(const std::string& path);

// Replaces path with world (indented JSON) atomically.
Status writeStateFile(const std::string& path, const Scenario& world);

}  // namespace dsx::sim
