// ExperimentCache: result, experiment and detail of the most recently used experiments.
//
// Each operation holds the cache's own lock, so that concurrent calls never lose or duplicate
// an entry; objects that an operation lets go of are released after the lock, since their
// finalisers may run Python code.
#include "plot.hpp"

#include <vector>

namespace solvarin::plot_module {

namespace {

constexpr const char *kLockName = "_ExperimentCache__lock";

struct Parts {
  py::object cache;  // the OrderedDict
  py::object lock;
};

Parts parts_of(py::handle self) {
  return {self.attr("_cache"), self.attr(kLockName)};
}

py::dict new_entry(py::handle res_obj, py::handle exp_obj, py::handle exp_detail) {
  py::dict entry;
  entry["res_obj"] = res_obj;
  entry["exp_obj"] = exp_obj;
  entry["exp_detail"] = exp_detail;
  return entry;
}

void init(py::object self, py::object max_size) {
  self.attr("max_size") = max_size;
  self.attr("_cache") = support::module_attr("collections", "OrderedDict")();
  self.attr(kLockName) = support::module_attr("threading", "RLock")();
}

py::tuple get(py::object self, py::object exp_id) {
  py::object id = exp_id_of(exp_id);
  Parts parts = parts_of(self);
  support::HeldLock held(parts.lock);
  py::object entry = dict_get(parts.cache, id);
  if (entry.is_none()) return py::make_tuple(py::none(), py::none(), py::none());
  parts.cache.attr("move_to_end")(id);
  return py::make_tuple(entry["res_obj"], entry["exp_obj"], entry["exp_detail"]);
}

void set(py::object self, py::object exp_id, py::object res_obj, py::object exp_obj,
         py::object exp_detail) {
  py::object id = exp_id_of(exp_id);
  std::vector<py::object> released;  // let go of after the lock
  Parts parts = parts_of(self);
  support::HeldLock held(parts.lock);
  py::object entry = dict_get(parts.cache, id);
  if (!entry.is_none()) {
    released.push_back(parts.cache.attr("pop")(id));
    const std::pair<const char *, py::object *> given[] = {
        {"res_obj", &res_obj}, {"exp_obj", &exp_obj}, {"exp_detail", &exp_detail}};
    for (auto [key, value] : given) {
      if (value->is_none()) continue;
      released.push_back(dict_get(entry, key));
      entry[key] = *value;
    }
    parts.cache[id] = entry;
    return;
  }
  if (support::compare(py::int_(py::len(parts.cache)), self.attr("max_size"), Py_GE)) {
    released.push_back(parts.cache.attr("popitem")("last"_a = false));
  }
  parts.cache[id] = new_entry(res_obj, exp_obj, exp_detail);
}

void remove(py::object self, py::object exp_id) {
  py::object id = exp_id_of(exp_id);
  py::object released;
  Parts parts = parts_of(self);
  support::HeldLock held(parts.lock);
  released = parts.cache.attr("pop")(id, py::none());
}

py::int_ size(py::object self) {
  Parts parts = parts_of(self);
  support::HeldLock held(parts.lock);
  return py::int_(py::len(parts.cache));
}

void clear(py::object self) {
  py::object released;
  Parts parts = parts_of(self);
  support::HeldLock held(parts.lock);
  released = parts.cache.attr("copy")();
  parts.cache.attr("clear")();
}

py::str repr(py::object self) {
  return py::str(join("ExperimentCache(max_size=", self.attr("max_size"),
                      ", current_size=", self.attr("size")(), ")"));
}

}  // namespace

void define_cache(py::module_ &m) {
  support::ClassBuilder(m, "ExperimentCache")
      .doc("简化的实验数据缓存管理器，使用LRU策略\n将res_obj、exp_obj、exp_detail合并存储，简化管理")
      .def("__init__", &init, py::arg("max_size") = 10)
      .def("get", &get, py::arg("exp_id"))
      .def("set", &set, py::arg("exp_id"), py::arg("res_obj") = py::none(),
           py::arg("exp_obj") = py::none(), py::arg("exp_detail") = py::none())
      .def("remove", &remove, py::arg("exp_id"))
      .def("size", &size)
      .def("clear", &clear)
      .def("__repr__", &repr)
      .finish();
}

// The experiment's detail replaced, in one step of the cache, by a copy of the detail cached
// at that moment (or of `captured` when none is cached) carrying `status`.
void refresh_cached_status(py::handle cache, py::handle exp_id, py::handle captured,
                           py::handle status) {
  auto base_of = [&](py::handle cached) -> py::dict {
    if (is_dict(cached) && support::truth(cached)) return py::dict(py::reinterpret_borrow<py::object>(cached).attr("copy")());
    if (is_dict(captured) && support::truth(captured))
      return py::dict(py::reinterpret_borrow<py::object>(captured).attr("copy")());
    return py::dict();
  };
  if (!support::has_attr(cache, kLockName) || !support::has_attr(cache, "_cache")) {
    py::tuple current = cache.attr("get")(exp_id);
    py::dict updated = base_of(current[2]);
    updated["status"] = status;
    cache.attr("set")(exp_id, "exp_detail"_a = updated);
    return;
  }
  py::object id = exp_id_of(exp_id);
  std::vector<py::object> released;
  Parts parts = parts_of(cache);
  support::HeldLock held(parts.lock);
  py::object entry = dict_get(parts.cache, id);
  py::dict updated = base_of(entry.is_none() ? py::none() : dict_get(entry, "exp_detail"));
  updated["status"] = status;
  if (!entry.is_none()) {
    released.push_back(dict_get(entry, "exp_detail"));
    entry["exp_detail"] = updated;
    parts.cache.attr("move_to_end")(id);
    return;
  }
  if (support::compare(py::int_(py::len(parts.cache)), cache.attr("max_size"), Py_GE)) {
    released.push_back(parts.cache.attr("popitem")("last"_a = false));
  }
  parts.cache[id] = new_entry(py::none(), py::none(), updated);
}

// The cache's entries as (id, entry) pairs, copied under its lock.
// A cache without an entry map has no entries; any other error of the look-up is the caller's.
py::list cache_items(py::handle cache) {
  py::object map = support::getattr_or(cache, "_cache", py::none());
  if (map.is_none()) return py::list();
  py::object lock = support::getattr_or(cache, kLockName, py::none());
  if (lock.is_none()) return support::copy_list(map.attr("items")());
  support::HeldLock held(lock);
  return support::copy_list(map.attr("items")());
}

}  // namespace solvarin::plot_module
