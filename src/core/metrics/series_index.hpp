// SeriesIndex: finds a series by a small non-zero key without taking a lock.
//
// For series whose label values are only known when recording (an HTTP answer's method and
// code): the first recording of a key resolves the series under its owner's lock and adds it
// here; every later one finds it with a few atomic loads. Entries are never removed, so a
// found pointer stays valid as long as what it points to. At most N keys fit: add answers
// false when the table is full, and the owner goes on resolving such keys under its lock.
//
// find may run at any time; add must be called under the owner's lock (one adder at a time).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace dsx::metrics {

template <class T, size_t N>
class SeriesIndex {
 public:
  T* find(uint64_t key) const {
    for (size_t i = 0, at = key % N; i < N; ++i, at = (at + 1) % N) {
      T* value = slots_[at].value.load(std::memory_order_acquire);
      if (!value) return nullptr;  // keys are never removed: the probe ends at a free slot
      if (slots_[at].key.load(std::memory_order_relaxed) == key) return value;
    }
    return nullptr;
  }

  bool add(uint64_t key, T* value) {
    for (size_t i = 0, at = key % N; i < N; ++i, at = (at + 1) % N) {
      if (slots_[at].value.load(std::memory_order_relaxed)) continue;
      slots_[at].key.store(key, std::memory_order_relaxed);
      slots_[at].value.store(value, std::memory_order_release);  // publishes the key with it
      return true;
    }
    return false;
  }

 private:
  struct Slot {
    std::atomic<uint64_t> key{0};
    std::atomic<T*> value{nullptr};
  };
  std::array<Slot, N> slots_;
};

}  // namespace dsx::metrics
