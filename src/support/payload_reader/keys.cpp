// Key admission: a key's hash charged by the tree it visits, comparisons of keys that share a
// hash charged by their sizes.
#include "keys.hpp"

namespace solvarin::support::payload {

namespace {

// Integers within this magnitude hash to their own value.
constexpr long long kOwnHash = (1ll << 60);

std::uint64_t leaf_steps(PyObject *key) {
  if (PyLong_CheckExact(key)) {
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(key, &overflow);
    if (!overflow) return 1;
    py::object bits = py::reinterpret_borrow<py::object>(key).attr("bit_length")();
    return 1 + py::cast<std::uint64_t>(bits) / 30;
  }
  if (PyUnicode_CheckExact(key)) return 1 + static_cast<std::uint64_t>(PyUnicode_GET_LENGTH(key)) / 64;
  if (PyBytes_CheckExact(key)) return 1 + static_cast<std::uint64_t>(PyBytes_GET_SIZE(key)) / 64;
  if (PyFrozenSet_CheckExact(key)) return 1 + static_cast<std::uint64_t>(PySet_GET_SIZE(key));
  return 1;
}

}  // namespace

Keys::~Keys() {
  for (auto &entry : containers_) {
    if (entry.second.held) Py_DECREF(entry.first);
  }
  for (auto &entry : frozenset_sizes_) Py_DECREF(entry.first);
}

// The steps hashing `key` takes: the objects the hash visits (a tuple's tree, each naming of
// a shared tuple again), an integer by its length, a text by its length once its hash may not
// be kept, a frozenset by its items (whose hashes it keeps). Charged as it goes; `frozensets`
// is set when it meets one. A tuple nests no deeper than kMostNesting (the reader refuses it
// when it is made), so this recursion is bounded.
std::uint64_t Keys::hash_steps(PyObject *key, std::uint32_t depth, bool &frozensets) {
  if (PyTuple_CheckExact(key)) {
    if (depth > kMostNesting) budget_.refuse_nesting();
    std::uint64_t steps = 1;
    budget_.charge_work(1);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(key); ++i) {
      steps = plus(steps, hash_steps(PyTuple_GET_ITEM(key, i), depth + 1, frozensets));
    }
    return steps;
  }
  frozensets = frozensets || PyFrozenSet_CheckExact(key);
  const std::uint64_t steps = leaf_steps(key);
  budget_.charge_work(steps);
  return steps;
}

// Every object under `frozenset`, as a comparison may visit them, each visit charged; kept for
// one that holds tuples or frozensets, which a key may name many times.
std::uint64_t Keys::frozenset_size(PyObject *frozenset, std::uint32_t depth) {
  auto found = frozenset_sizes_.find(frozenset);
  if (found != frozenset_sizes_.end()) return found->second;
  if (depth > kMostNesting) budget_.refuse_nesting();
  std::uint64_t size = 1;
  bool nested = false;
  for (py::handle item : py::reinterpret_borrow<py::object>(frozenset)) {
    budget_.charge_work(1);
    nested = nested || PyTuple_CheckExact(item.ptr()) || PyFrozenSet_CheckExact(item.ptr());
    size = plus(size, size_of(item.ptr(), depth + 1));
  }
  if (nested) {
    budget_.charge(charge_of_table_entry());
    frozenset_sizes_.emplace(Py_NewRef(frozenset), size);
  }
  return size;
}

// Every object under `item`, a frozenset's items and what they hold among them.
std::uint64_t Keys::size_of(PyObject *item, std::uint32_t depth) {
  if (PyFrozenSet_CheckExact(item)) return frozenset_size(item, depth);
  if (!PyTuple_CheckExact(item)) return leaf_steps(item);
  if (depth > kMostNesting) budget_.refuse_nesting();
  budget_.charge_work(1);
  std::uint64_t size = 1;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(item); ++i) {
    size = plus(size, size_of(PyTuple_GET_ITEM(item, i), depth + 1));
  }
  return size;
}

std::uint32_t Keys::id_of(PyObject *container) {
  if (container == last_) return last_id_;
  auto found = containers_.find(container);
  if (found == containers_.end()) {
    budget_.charge(charge_of_table_entry());
    const bool held = !PyFrozenSet_CheckExact(container);
    found = containers_.emplace(held ? Py_NewRef(container) : container, Counted{next_id_++, held})
                .first;
  }
  last_ = container;
  last_id_ = found->second.id;
  return last_id_;
}

void Keys::filled(PyObject *frozenset) {
  auto found = containers_.find(frozenset);
  if (found == containers_.end() || found->second.held) return;
  containers_.erase(found);  // its id is never given again, so its counts match nothing
  if (last_ == frozenset) last_ = nullptr;
}

void Keys::admit(PyObject *container, PyObject *key, bool dict) {
  if (PyLong_CheckExact(key)) {
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(key, &overflow);
    if (!overflow && value > -kOwnHash && value < kOwnHash) {
      // Its hash is its value: it shares one with at most one other such integer (-1 and
      // -2), and with keys of other kinds that are counted themselves, one comparison each.
      budget_.charge_work(1);
      return;
    }
  }
  bool frozensets = false;
  const std::uint64_t steps = hash_steps(key, 0, frozensets);
  if (PyUnicode_CheckExact(key) || PyBytes_CheckExact(key)) return;
  const std::uint64_t size = frozensets ? size_of(key, 0) : steps;
  const Py_hash_t hash = PyObject_Hash(key);
  if (hash == -1) throw py::error_already_set();  // unhashable, as the library says
  const Slot slot{id_of(container), hash};
  auto found = same_hash_.find(slot);
  if (found == same_hash_.end()) {
    budget_.charge(charge_of_table_entry());
    same_hash_.emplace(slot, Sharing{1, size});
    return;
  }
  // A key that holds no frozenset compares with another in no more steps than its own size,
  // one that holds a frozenset in up to its size times the other's.
  Sharing &sharing = found->second;
  budget_.charge_work(work_of_comparisons(frozensets ? sharing.sizes : sharing.keys, size));
  const int present = dict ? PyDict_Contains(container, key) : PySet_Contains(container, key);
  if (present < 0) throw py::error_already_set();
  if (!present) {
    ++sharing.keys;
    sharing.sizes = plus(sharing.sizes, size);
  }
}

}  // namespace solvarin::support::payload
