// The arrays and dtypes a payload has made that a BUILD may still give their state, as numpy's
// pickles give it at once. Private to the toolkit.
#pragma once

#include "reading.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace solvarin::support::payload {

// An array or dtype the payload made that a BUILD may still give its state: held here, and
// the memo slots it was stored in.
struct Fresh {
  PyObject *object;
  bool dtype;
  bool unbuilt;  // an array of _reconstruct, which numpy always gives its BUILD
  std::vector<size_t> memo;
};

class FreshObjects {
 public:
  static constexpr size_t kMost = 16;

  FreshObjects() = default;
  FreshObjects(const FreshObjects &) = delete;
  FreshObjects &operator=(const FreshObjects &) = delete;
  ~FreshObjects() {
    for (Fresh &fresh : items_) Py_DECREF(fresh.object);
  }

  [[noreturn]] static void refuse_unbuilt() {
    refuse(std::string("the payload makes an array whose state never comes, a form numpy does "
                       "not write (it gives every array of _reconstruct its BUILD)"));
  }

  bool empty() const { return items_.empty(); }

  // At the end of the stream: every array of _reconstruct has had its BUILD.
  void check_all_built() const {
    for (const Fresh &fresh : items_) {
      if (fresh.unbuilt) refuse_unbuilt();
    }
  }

  void note(Budget &budget, PyObject *made, bool dtype, bool unbuilt) {
    // numpy's pickles give each array and dtype its state at once; the oldest of more waiting
    // may no longer get one (every item the stack hands on is looked up among them). An array
    // of _reconstruct waits for its BUILD, one for each array that holds the next.
    if (items_.size() >= kMost) {
      auto oldest = std::find_if(items_.begin(), items_.end(),
                                 [](const Fresh &fresh) { return !fresh.unbuilt; });
      if (oldest != items_.end()) {
        Py_DECREF(oldest->object);
        items_.erase(oldest);
      } else if (items_.size() > kMostNesting / 4) {
        Budget::refuse_nesting();
      }
    }
    Fresh fresh{Py_NewRef(made), dtype, unbuilt, {}};
    items_.push_back(std::move(fresh));
    budget.charge(charge_of_table_entry());
  }

  // `value` was stored in the memo at `index`.
  void note_memo(PyObject *value, std::uint64_t index) {
    for (Fresh &fresh : items_) {
      if (fresh.object == value) fresh.memo.push_back(static_cast<size_t>(index));
    }
  }

  // `value` is taken by something else (a call, a container, a second reference on the
  // stack): no BUILD may give it a state any more.
  [[gnu::always_inline]] void used(PyObject *value) {
    if (!items_.empty()) [[unlikely]] forget(value);
  }

  // `value` leaves the stack unused (POP, POP_MARK): an array of _reconstruct dropped so
  // never gets its BUILD, and is refused before more pile up.
  [[gnu::always_inline]] void dropped(PyObject *value) {
    if (!items_.empty()) [[unlikely]] refuse_if_unbuilt(value);
  }

  // `value` named again through the memo. numpy's pickles name an array of _reconstruct
  // again before its BUILD only from within its own state: an array that its items hold.
  [[gnu::always_inline]] void named_again(PyObject *value) {
    if (!items_.empty()) [[unlikely]] forget(value, true);
  }

  // A state or argument tuple: what it holds is used.
  void used_in(PyObject *value) {
    if (items_.empty()) return;
    forget(value);
    if (PyTuple_CheckExact(value)) {
      for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(value); ++i) forget(PyTuple_GET_ITEM(value, i));
    }
  }

  // The latest entry of `target`, null when it has none.
  Fresh *find(PyObject *target) {
    Fresh *found = nullptr;
    for (Fresh &fresh : items_) {
      if (fresh.object == target) found = &fresh;
    }
    return found;
  }

  // The entry `found` taken out (its reference with it).
  Fresh take(Fresh *found) {
    Fresh fresh = std::move(*found);
    items_.erase(items_.begin() + (found - items_.data()));
    return fresh;
  }

 private:
  [[gnu::noinline]] void refuse_if_unbuilt(PyObject *value) const {
    for (const Fresh &fresh : items_) {
      if (fresh.object == value && fresh.unbuilt) refuse_unbuilt();
    }
  }

  // The entry of `value`, if it has one, taken out.
  [[gnu::noinline]] void forget(PyObject *value, bool named = false) {
    for (size_t i = 0; i < items_.size(); ++i) {
      if (items_[i].object == value) {
        if (items_[i].unbuilt) named ? refuse_cycle() : refuse_unbuilt();
        Py_DECREF(items_[i].object);
        items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i));
        return;
      }
    }
  }

  std::vector<Fresh> items_;
};

}  // namespace solvarin::support::payload
