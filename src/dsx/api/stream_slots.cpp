#include "dsx/api/stream_slots.hpp"

#include <utility>

namespace dsx::api {

StreamSlots::Slot::Slot(Slot&& other) noexcept
    : slots_(std::exchange(other.slots_, nullptr)), userID_(std::move(other.userID_)) {}

StreamSlots::Slot::~Slot() {
  if (slots_) slots_->giveBack(userID_);
}

std::optional<StreamSlots::Slot> StreamSlots::take(const std::string& userID) {
  std::lock_guard lock(mu_);
  auto& mine = perUser_[userID];
  if (mine >= limits_.perUser || total_ >= limits_.total) {
    if (mine == 0) perUser_.erase(userID);
    return std::nullopt;
  }
  ++mine;
  ++total_;
  return Slot(this, userID);
}

void StreamSlots::giveBack(const std::string& userID) {
  std::lock_guard lock(mu_);
  --total_;
  if (auto it = perUser_.find(userID); it != perUser_.end() && --it->second == 0)
    perUser_.erase(it);
}

}  // namespace dsx::api
