// Key admission: what a dict key or set item costs before the reader inserts it. Private to
// the toolkit.
#pragma once

#include "reading.hpp"

#include <cstdint>
#include <unordered_map>

namespace solvarin::support::payload {

// Charges each key by the steps its hash takes and each comparison with a key of the same
// container that shares its full hash by the sizes of the keys compared, against the budget's
// work bound. A key's size is every object under it, as the reader built it (a tuple or
// frozenset named twice through the memo twice): two tuples compare item by item, so their
// comparison visits no more than either holds, but two frozensets of one hash compare through
// their items, each looked up among the other's items that share its hash, so a comparison
// of keys that hold frozensets is charged by the product of the two sizes. Texts and byte
// strings, hashed with the interpreter's secret key, and integers of less than 61 bits, whose
// hash is their value (-1 and -2 share one), are never counted: no payload can make many of
// them share a hash. The counts belong to the container, which is held until the reading
// ends, so that no other container takes its address and its counts.
class Keys {
 public:
  explicit Keys(Budget &budget) : budget_(budget) {}
  Keys(const Keys &) = delete;
  Keys &operator=(const Keys &) = delete;
  ~Keys();

  // Before `key` joins `container` (a dict when `dict`, else a set) the reader fills. A
  // frozenset, which is filled at once and must have no other holder while it is, is not
  // held: `filled` ends its counts.
  void admit(PyObject *container, PyObject *key, bool dict);
  void filled(PyObject *frozenset);

  // `count` items into `set`, charged and each admitted.
  void add_items(PyObject *set, PyObject *const *items, size_t count) {
    budget_.charge(charge_of_set_items(count));
    for (size_t i = 0; i < count; ++i) {
      admit(set, items[i], false);
      if (PySet_Add(set, items[i]) != 0) throw py::error_already_set();
    }
  }

 private:
  struct Slot {
    std::uint32_t container;
    Py_hash_t hash;
    bool operator==(const Slot &other) const {
      return container == other.container && hash == other.hash;
    }
  };
  struct SlotHash {
    size_t operator()(const Slot &slot) const {
      return static_cast<size_t>(slot.hash) * 0x9e3779b97f4a7c15ull ^ slot.container;
    }
  };

  std::uint64_t hash_steps(PyObject *key, std::uint32_t depth, bool &frozensets);
  std::uint64_t frozenset_size(PyObject *frozenset, std::uint32_t depth);
  std::uint64_t size_of(PyObject *item, std::uint32_t depth);
  std::uint32_t id_of(PyObject *container);
  struct Counted {
    std::uint32_t id;
    bool held;
  };

  Budget &budget_;
  // The containers counted, each held, and their numbers.
  std::unordered_map<PyObject *, Counted> containers_;
  std::uint32_t next_id_ = 0;
  PyObject *last_ = nullptr;
  std::uint32_t last_id_ = 0;
  // The distinct keys of one container that share one full hash: how many, and their sizes.
  struct Sharing {
    std::uint32_t keys;
    std::uint64_t sizes;
  };
  std::unordered_map<Slot, Sharing, SlotHash> same_hash_;
  // The sizes of the frozensets of frozensets or tuples measured so far, each held (so that
  // no other takes its address), since a shared one may be met many times under one key.
  std::unordered_map<PyObject *, std::uint64_t> frozenset_sizes_;
};

}  // namespace solvarin::support::payload
