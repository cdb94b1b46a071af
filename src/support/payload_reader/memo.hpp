// The payload reader's memo: what PUT, BINPUT, LONG_BINPUT and MEMOIZE store and the GETs
// name again, each entry with its nesting, answering as pickle's memo does. Private to the
// toolkit.
#pragma once

#include "reading.hpp"
#include "stack.hpp"

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace solvarin::support::payload {

// A memo entry: the object and its nesting when it was stored, and whether a GET has named
// it since.
struct Stored {
  PyObject *object;
  std::uint32_t depth;
  bool named = false;
};

// pickle numbers the stored objects from 0 and counts each index once: an index within reach
// of the near memo's end extends it; a far one (a sparse memo) takes an entry of its own until
// the near memo reaches it, when it moves there. The entries own their references.
class Memo {
 public:
  Memo() = default;
  Memo(const Memo &) = delete;
  Memo &operator=(const Memo &) = delete;
  ~Memo() {
    for (Stored &item : near_) Py_XDECREF(item.object);
    for (auto &entry : far_) Py_DECREF(entry.second.object);
  }

  // The indices stored so far: where MEMOIZE stores.
  std::uint64_t count() const { return count_; }

  // `value` (borrowed) stored at `index`, nesting `depth` levels.
  [[gnu::always_inline]] void put(Budget &budget, std::uint64_t index, PyObject *value,
                                  std::uint32_t depth) {
    if (index < near_.size() || index <= near_.size() + 1024) {
      if (index >= near_.size()) {
        if (index >= near_.capacity()) grow(budget, near_, static_cast<size_t>(index) + 1);
        // Most often the next index (MEMOIZE): one slot more, in the room grow made.
        if (index == near_.size()) {
          near_.push_back(Stored{nullptr, 0});
        } else {
          near_.resize(static_cast<size_t>(index) + 1, Stored{nullptr, 0});
        }
      }
      Stored &slot = near_[static_cast<size_t>(index)];
      if (!slot.object && !(!far_.empty() && take_far(index, slot))) ++count_;
      Py_XSETREF(slot.object, Py_NewRef(value));
      slot.depth = depth;
      slot.named = false;
      return;
    }
    auto found = far_.find(index);
    if (found != far_.end()) {
      Py_SETREF(found->second.object, Py_NewRef(value));
      found->second.depth = depth;
      found->second.named = false;
      return;
    }
    budget.charge(charge_of_table_entry());
    far_.emplace(index, Stored{Py_NewRef(value), depth});
    ++count_;
  }

  // The entry at `index`, null when nothing was stored there.
  Stored *entry(std::uint64_t index) {
    if (index < near_.size() && near_[static_cast<size_t>(index)].object) {
      return &near_[static_cast<size_t>(index)];
    }
    if (far_.empty()) return nullptr;
    auto found = far_.find(index);
    return found == far_.end() ? nullptr : &found->second;
  }

 private:
  // Moves the far entry of `index`, if there is one, into the near slot (counted already).
  bool take_far(std::uint64_t index, Stored &slot) {
    auto found = far_.find(index);
    if (found == far_.end()) return false;
    slot = found->second;
    far_.erase(found);
    return true;
  }

  std::vector<Stored> near_;
  std::uint64_t count_ = 0;
  std::unordered_map<std::uint64_t, Stored> far_;
};

}  // namespace solvarin::support::payload
