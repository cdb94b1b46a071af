// Parameter download: the selected space's local store brought up to date with the service
// (every parameter the first time, the change log since the store's mark afterwards), then
// the fleet's parameters reloaded from the store.
//
// The mark written to the store is the time taken before the service was asked, never one
// read after the reply: a change made on the service while the reply was under way then
// comes again with the next change log instead of being skipped (the local server stamps a
// change once it holds the write lock and reads a log only once no write is in progress, so
// every change a reply lacks is stamped at or after that time). The log is read from its
// mark inclusive, so rows of that very second come twice. A log that changes nothing the
// store holds writes nothing (not even the mark, so the same rows come again and are
// compared again): a fleet opened on a space whose store is up to date thus only reads it.
// A log that changes anything is written whole, removals included, with the mark, in one
// transaction that moves the mark only while it is still at least the one the download read:
// other processes write the same store meanwhile, a slower one what it read earlier, and a
// mark may only ever stand for rows the store holds.
#include "fleet.hpp"

#include <algorithm>

using namespace pybind11::literals;

namespace solvarin::cloud_fleet {

namespace {

// A key as the store keeps it: with its leading "/".
py::object normalised_key(py::handle key) {
  py::object text = py::reinterpret_borrow<py::object>(key);
  if (support::truth(text.attr("startswith")("/"))) return text;
  return py::str("/") + text;
}

struct StoreLists {
  py::list keys, values, types, creators, descriptions;

  void append(py::handle key, py::handle value, py::handle type) {
    keys.append(key);
    values.append(value);
    types.append(type);
    creators.append(py::none());
    descriptions.append(py::none());
  }
  void write(py::handle store, py::handle stamp) const {
    store.attr("update_cache")(keys, values, types, creators, descriptions, stamp);
  }
};

void reload(py::handle self, py::handle store, py::handle space_id) {
  self.attr("input_space_parameter_from_cache")(space_id, store.attr("read_all")());
}

void full_download(py::handle store, py::handle space_id, py::handle stamp, StoreLists &lists) {
  py::object records =
      global("get_parameter")(space_id, "timestamp"_a = stamp, "parent_category"_a = py::none());
  for (py::handle record : records) {
    record["key"];  // a record without a key fails before its first character is read
    lists.append(normalised_key(record["key"]), record["value"], record["type"]);
  }
  lists.write(store, stamp);
}

// The stored record of each key (None where the store holds none), read in slices that
// stay well below SQLite's limit of bound values per statement.
py::list stored_records(py::handle store, const py::list &keys) {
  constexpr Py_ssize_t kSlice = 500;
  py::list records;
  const Py_ssize_t count = PyList_GET_SIZE(keys.ptr());
  for (Py_ssize_t start = 0; start < count; start += kSlice) {
    py::object slice =
        support::steal(PyList_GetSlice(keys.ptr(), start, std::min(start + kSlice, count)));
    for (py::handle record : store.attr("read_by_keys")(slice)) records.append(record);
  }
  return records;
}

// True when `record` holds what the upsert would write: the value, the type and no creator.
bool holds(py::handle record, py::handle value, py::handle type) {
  if (record.is_none()) return false;
  return support::compare(record["value"], value, Py_EQ) &&
         support::compare(record["type"], type, Py_EQ) && record["create_uid"].is_none();
}

// The mark of a store whose whole log is to be read again (a file of an older build's
// layout, see space_store): written once read, even when it changes nothing, so that the
// next download reads only what came since.
constexpr long kCatchUpMark = 1;

// The log is newest first: walked from its end, a later entry for a key replaces the
// earlier one in its place, so the row nearest the start (the newest) decides.
void log_download(py::handle store, py::handle space_id, py::handle since, py::handle stamp,
                  StoreLists &lists) {
  py::object rows = global("get_parameter_log")(space_id, "timestamp"_a = since);
  py::dict pending;
  py::list ordered = py::reinterpret_steal<py::list>(PySequence_List(rows.ptr()));
  if (!ordered) throw py::error_already_set();
  for (Py_ssize_t i = py::len(ordered) - 1; i >= 0; --i) {
    py::object row = ordered[i];
    py::dict entry;
    entry["t"] = row["t"];
    if (support::truth(row.attr("get")("deleted_flag"))) {
      entry["deleted_flag"] = true;
      entry["v"] = py::none();
    } else {
      entry["deleted_flag"] = false;
      entry["v"] = row["v"];
    }
    pending[row["k_full"]] = entry;
  }
  py::list removals;
  for (auto item : pending) {
    py::handle entry = item.second;
    if (support::truth(entry["deleted_flag"])) {
      removals.append(item.first);
    } else {
      lists.append(normalised_key(item.first), entry["v"], entry["t"]);
    }
  }
  py::list held = stored_records(store, removals);
  bool changes = since.equal(py::int_(kCatchUpMark));
  for (size_t i = 0; i < py::len(removals) && !changes; ++i) changes = !held[i].is_none();
  if (!changes) {
    py::list records = stored_records(store, lists.keys);
    for (size_t i = 0; i < py::len(lists.keys) && !changes; ++i) {
      changes = !holds(records[i], lists.values[i], lists.types[i]);
    }
  }
  if (!changes) return;
  store.attr("_write_change_log")(removals, lists.keys, lists.values, lists.types, lists.creators,
                                  lists.descriptions, since, stamp);
}

}  // namespace

py::object download_space_parameter(py::handle self, py::object *) {
  py::object space_id = selected_space(self);
  py::object store = self.attr("space");
  py::object since = store.attr("get_cache_info")()["last_updated"];
  py::object stamp = now_seconds();
  StoreLists lists;
  if (since.equal(py::int_(0))) {
    full_download(store, space_id, stamp, lists);
  } else {
    log_download(store, space_id, since, stamp, lists);
  }
  reload(self, store, space_id);
  return lists.keys;
}

py::object load_parameters_from_local_cache(py::handle self, py::object *) {
  py::object space_id = selected_space(self);
  reload(self, self.attr("space"), space_id);
  return py::none();
}

}  // namespace solvarin::cloud_fleet
