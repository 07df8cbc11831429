// PodLocks: one lock per pod of a user, held by an action from the moment it decides on the
// pod's records until its last change, across its host calls.
//
// A stop that waits for a slow host, a delete, a start and a create of the same pod therefore
// act one after another, each on a state that cannot change under it; actions on other pods go
// on meanwhile. Waiting for a lock ends with the waiter's context. Several pods (a create for
// many) are taken together, all or none, so two actions never wait for each other.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"

namespace dsx {

class PodLocks {
 public:
  // The pods an action holds; released when destroyed.
  class Held {
   public:
    Held() = default;
    Held(Held&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), keys_(std::move(other.keys_)) {}
    Held& operator=(Held&&) = delete;
    ~Held();

   private:
    friend class PodLocks;
    Held(PodLocks* owner, std::vector<std::string> keys) : owner_(owner), keys_(std::move(keys)) {}
    PodLocks* owner_ = nullptr;
    std::vector<std::string> keys_;
  };

  // Takes every pod of serialNumbers for userID, waiting until none of them is held or ctx
  // ends (then the context's error).
  Result<Held> lock(const Context& ctx, const std::string& userID,
                    const std::vector<std::string>& serialNumbers);
  // Takes the pod if nobody holds it, without waiting.
  std::optional<Held> tryLock(const std::string& userID, const std::string& serialNumber);

 private:
  static std::string key(const std::string& userID, const std::string& serialNumber);
  void release(const std::vector<std::string>& keys);

  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> held_;
};

}  // namespace dsx
