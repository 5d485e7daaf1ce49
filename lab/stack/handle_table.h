// The lab's table of open handles. A handle's number finds its object under
// a lock of that handle's slot alone, so that requests on different handles
// (different phones) neither wait for each other nor write a cache line that
// another one reads. A number names a slot and the slot's generation: a
// closed handle's slot is used again, after every slot freed before it, with
// the next generation, so that the old number stays invalid (until the
// generations wrap, as handle values are used again on Windows too).
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace plx::lab {

template <typename T>
class HandleTable {
 public:
  static constexpr uint32_t kChunkSlots = 256;
  static constexpr uint32_t kChunks = 256;
  // Handles open at once, at most.
  static constexpr uintptr_t kSlots = uintptr_t{kChunkSlots} * kChunks;

  // Every number is below `limit`, which is at least 2 * kSlots.
  explicit HandleTable(uintptr_t limit)
      : generations_(std::min<uintptr_t>((limit - 1) / kSlots, UINT32_MAX)) {}
  ~HandleTable() {
    for (auto& chunk : chunks_) delete chunk.load();
  }
  HandleTable(const HandleTable&) = delete;
  HandleTable& operator=(const HandleTable&) = delete;

  // The object's new number, never 0; 0 when kSlots handles are open.
  uintptr_t Add(std::shared_ptr<T> object) {
    std::lock_guard hold(mutex_);
    uint32_t index = 0;
    if (!free_.empty()) {
      index = free_.front();
      free_.pop_front();
    } else if (!MakeSlot(&index)) {
      return 0;
    }
    const uintptr_t number = uintptr_t{generation_[index]} * kSlots + index + 1;
    Slot& slot = *SlotOf(number);
    std::lock_guard slotHold(slot.lock);
    slot.number = number;
    slot.object = std::move(object);
    return number;
  }

  // The object of `number`, pinned; null when no open handle has the number.
  std::shared_ptr<T> Find(uintptr_t number) const {
    Slot* slot = SlotOf(number);
    if (slot == nullptr) return nullptr;
    std::lock_guard hold(slot->lock);
    return slot->number == number ? slot->object : nullptr;
  }

  // Takes the object of `number` out; null when there is none.
  std::shared_ptr<T> Remove(uintptr_t number) {
    std::lock_guard hold(mutex_);
    Slot* slot = SlotOf(number);
    if (slot == nullptr) return nullptr;
    std::shared_ptr<T> object;
    {
      std::lock_guard slotHold(slot->lock);
      if (slot->number != number) return nullptr;
      slot->number = 0;
      object = std::move(slot->object);
    }
    const auto index = static_cast<uint32_t>((number - 1) % kSlots);
    generation_[index] = (generation_[index] + 1) % generations_;
    free_.push_back(index);
    return object;
  }

  // The objects of every open handle.
  std::vector<std::shared_ptr<T>> All() const {
    std::lock_guard hold(mutex_);
    std::vector<std::shared_ptr<T>> all;
    for (uint32_t index = 0; index < generation_.size(); ++index) {
      Slot& slot = chunks_[index / kChunkSlots].load()->slots[index % kChunkSlots];
      std::lock_guard slotHold(slot.lock);
      if (slot.object) all.push_back(slot.object);
    }
    return all;
  }

 private:
  // A cache line each: the slots of two phones' handles never share one.
  struct alignas(64) Slot {
    std::mutex lock;
    uintptr_t number = 0;       // 0 while free; guarded by lock
    std::shared_ptr<T> object;  // guarded by lock
  };
  struct Chunk {
    std::array<Slot, kChunkSlots> slots;
  };

  // A slot never used before (mutex_ held); false when there is none left.
  bool MakeSlot(uint32_t* index) {
    const auto next = static_cast<uint32_t>(generation_.size());
    if (next == kSlots) return false;
    std::atomic<Chunk*>& chunk = chunks_[next / kChunkSlots];
    if (chunk.load() == nullptr) {
      Chunk* made = new (std::nothrow) Chunk;
      if (made == nullptr) return false;
      chunk.store(made, std::memory_order_release);
    }
    generation_.push_back(0);
    *index = next;
    return true;
  }

  Slot* SlotOf(uintptr_t number) const {
    if (number == 0) return nullptr;
    const uintptr_t index = (number - 1) % kSlots;
    Chunk* chunk = chunks_[index / kChunkSlots].load(std::memory_order_acquire);
    return chunk == nullptr ? nullptr : &chunk->slots[index % kChunkSlots];
  }

  const uintptr_t generations_;
  // Made as the table grows, freed with it; read without mutex_.
  std::array<std::atomic<Chunk*>, kChunks> chunks_{};
  mutable std::mutex mutex_;          // guards the fields below and the making of chunks
  std::deque<uint32_t> free_;         // free slots, the longest free first
  std::vector<uint32_t> generation_;  // of each slot made so far
};

}  // namespace plx::lab
