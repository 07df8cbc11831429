// StreamSlots: how many record event streams are open, per user and in all. A stream holds a
// connection for as long as its client stays, so beyond either limit a new stream is refused:
// one client cannot take every connection, and the connections requests need stay free.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace dsx::api {

class StreamSlots {
 public:
  struct Limits {
    size_t perUser = 8;
    size_t total = 512;
    std::chrono::seconds retryAfter{5};  // what a refused client is told to wait
  };

  // One open stream's place; given back when destroyed.
  class Slot {
   public:
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&&) = delete;
    ~Slot();

   private:
    friend class StreamSlots;
    Slot(StreamSlots* slots, std::string userID) : slots_(slots), userID_(std::move(userID)) {}
    StreamSlots* slots_;
    std::string userID_;
  };

  explicit StreamSlots(Limits limits) : limits_(limits) {}

  // A place for one more stream of userID; nullopt when the user or everyone is at the limit.
  std::optional<Slot> take(const std::string& userID);
  std::chrono::seconds retryAfter() const { return limits_.retryAfter; }

 private:
  void giveBack(const std::string& userID);

  const Limits limits_;
  std::mutex mu_;
  std::map<std::string, size_t> perUser_;  // users with streams open only
  size_t total_ = 0;
};

}  // namespace dsx::api
