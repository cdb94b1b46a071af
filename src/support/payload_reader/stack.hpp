// The payload reader's own working memory: its stack of references and their nesting, and
// how its tables grow, each growth charged. Private to the toolkit.
#pragma once

#include "reading.hpp"

#include <cstdlib>
#include <new>
#include <type_traits>

namespace solvarin::support::payload {

// The reader's stack: references it owns, grown by doubling (the growth charged by the
// reader); its pushes stay inline.
class Stack {
 public:
  using value_type = PyObject *;
  static constexpr size_t kEntryBytes = sizeof(PyObject *) + sizeof(std::uint32_t);
  Stack() = default;
  Stack(const Stack &) = delete;
  Stack &operator=(const Stack &) = delete;
  ~Stack() {
    std::free(data_);
    std::free(depths_);
  }

  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  PyObject *&back() { return data_[size_ - 1]; }
  PyObject *&operator[](size_t i) { return data_[i]; }
  // How many levels pickle's writer recurses over the entry (charges.hpp).
  std::uint32_t &depth(size_t i) { return depths_[i]; }
  std::uint32_t &back_depth() { return depths_[size_ - 1]; }
  // The most levels of the entries from `start` on.
  std::uint32_t deepest_from(size_t start) const {
    std::uint32_t most = 0;
    for (size_t i = start; i < size_; ++i) most = depths_[i] > most ? depths_[i] : most;
    return most;
  }
  PyObject **data() { return data_; }
  PyObject **begin() { return data_; }
  PyObject **end() { return data_ + size_; }
  void pop_back() { --size_; }
  void resize(size_t size) { size_ = size; }  // only ever to fewer
  [[gnu::always_inline]] void push_back(PyObject *value, std::uint32_t depth) {
    depths_[size_] = depth;
    data_[size_++] = value;
  }
  void reserve(size_t capacity) {
    auto *bigger = static_cast<PyObject **>(std::realloc(data_, capacity * sizeof(PyObject *)));
    if (!bigger) throw std::bad_alloc();
    data_ = bigger;
    auto *deeper = static_cast<std::uint32_t *>(std::realloc(depths_, capacity * sizeof(std::uint32_t)));
    if (!deeper) throw std::bad_alloc();
    depths_ = deeper;
    capacity_ = capacity;
  }

 private:
  PyObject **data_ = nullptr;
  std::uint32_t *depths_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// Room in `items` (the stack, marks or memo) for `least` entries (one more than it holds when
// not given), the capacity doubled and the growth charged.
template <class Items>
void grow(Budget &budget, Items &items, size_t least = 0) {
  constexpr size_t kItem = std::is_same_v<Items, Stack> ? Stack::kEntryBytes : sizeof(typename Items::value_type);
  if (least == 0) least = items.size() + 1;
  if (least <= items.capacity()) return;
  const std::uint64_t before = items.capacity() * kItem;
  size_t wanted = items.capacity() < 16 ? 16 : items.capacity() * 2;
  if (wanted < least) wanted = least;
  budget.charge(charge_of_growth(wanted, kItem));  // both held while the items move
  items.reserve(wanted);
  budget.release(before);
}

}  // namespace solvarin::support::payload
