// The experiment result shared by the whole system: steps appended by the host's pusher,
// chunks loaded, order-checked and joined by the result pull and the local cache merge,
// fields read by key, shaped by the sweep, by plot windows and fitters.
#include "result.hpp"

#include "file_bytes.hpp"

#include <solvarin/support/once.hpp>

namespace solvarin::result_module {

namespace {

// ---- Result methods --------------------------------------------------------------------

py::object result_new(py::args args, py::kwargs) {
  if (args.empty()) support::raise(PyExc_TypeError, "Result.__new__(): not enough arguments");
  py::object cls = args[0];
  static support::Once<py::object> object_new;
  py::object self = object_new.get(
      [] { return py::object(support::module_attr("builtins", "object").attr("__new__")); })(cls);
  self.attr(kStoreAttr) = std::make_shared<Store>();
  self.attr("attachment") = py::dict();
  return self;
}

void result_init(py::object self, py::object complete, py::object final, py::object chunk_id,
                 py::object item_id_start, py::object data, py::object dims) {
  const long long chunk = as_index(chunk_id);
  const long long start = step_id_arg(item_id_start, "item_id_start");
  Dims parsed = parse_constructor_dims(dims);
  const bool is_complete = support::truth(complete), is_final = support::truth(final);
  std::shared_ptr<Store> store = store_of(self);
  {
    Guard guard(*store);
    store->reset();
    store->complete = is_complete;
    store->final = is_final;
    store->chunk_id = chunk;
    store->start = start;
    store->dims = std::move(parsed);
  }
  if (!data.is_none()) self.attr("put_data")(data);
}

void put_data(py::object self, py::object data) {
  py::ssize_t steps = 0;
  std::vector<Incoming> incoming = convert_put_data(data, steps);
  if (steps == 0) return;
  std::vector<Span> spans(1);
  Span &span = spans.front();
  span.rows = steps;
  span.fields.reserve(incoming.size());
  for (Incoming &in : incoming) {
    span.fields.push_back({in.key, utf8_of(in.key), in.shape, in.data, in.owner});
  }
  std::shared_ptr<Store> store = store_of(self);
  Guard guard(*store);
  append_spans(*store, steps, spans, Growth::Amortised);
}

[[noreturn]] void raise_attachment_wrong(py::handle value) {
  support::raise(PyExc_TypeError, "attachment must be a dict, not " + type_name(value));
}

// The dict a joined chunk's attachment entries go into. Called with the store's mutex
// held, before anything changes.
py::dict target_attachment(py::object self) {
  py::object attachment = self.attr("attachment");
  if (!PyDict_Check(attachment.ptr())) raise_attachment_wrong(attachment);
  return py::reinterpret_borrow<py::dict>(attachment);
}

// What a joined chunk brings besides its rows. Every part was checked beforehand, so this
// cannot fail half way.
void take_chunk_metadata(Store &store, py::dict attachment, const Snapshot &chunk) {
  store.final = chunk.final;
  if (!store.dims && chunk.dims) store.dims = chunk.dims;
  if (PyDict_Update(attachment.ptr(), chunk.attachment.ptr()) != 0) throw py::error_already_set();
  store.changed();
}

[[noreturn]] void raise_order_wrong(long long end, long long next_start) {
  support::raise(PyExc_RuntimeError, support::msg("exp_res_order_wrong", end, end + 1, next_start));
}

void require_result(py::handle value, const char *what) {
  if (!is_result(value)) {
    support::raise(PyExc_TypeError,
                   std::string(what) + " must be a Result, not " + type_name(value));
  }
}

// A chunk read under its own lock, rows and attachment of one moment.
Snapshot chunk_snapshot(py::handle chunk) {
  Snapshot snap = snapshot_of(*store_of(chunk), chunk);
  if (!PyDict_Check(snap.attachment.ptr())) raise_attachment_wrong(snap.attachment);
  return snap;
}

void concatenate(py::object self, py::object other) {
  require_result(other, "concatenate() argument");
  Snapshot chunk = chunk_snapshot(other);
  std::shared_ptr<Store> store = store_of(self);
  Guard guard(*store);
  py::dict attachment = target_attachment(self);
  if (chunk.start != store->end() + 1) raise_order_wrong(store->end(), chunk.start);
  if (chunk.length > 0) append_spans(*store, chunk.length, {span_of(chunk, 0)}, Growth::Amortised);
  take_chunk_metadata(*store, attachment, chunk);
}

void merge_from_objs(py::object self, py::object results) {
  if (!PyList_Check(results.ptr()) && !PyTuple_Check(results.ptr())) {
    support::raise(PyExc_TypeError,
                   "merge_from_objs() argument must be a list or tuple, not " + type_name(results));
  }
  py::tuple items = sequence_items(results);
  if (items.empty()) support::raise(PyExc_RuntimeError, support::msg("exp_res_no_input"));
  for (py::handle item : items) require_result(item, "merge_from_objs() item");
  // Every chunk is read under its own lock, one at a time, so a list holding the target,
  // or two merges running the other way round, cannot deadlock.
  std::vector<Snapshot> chunks;
  for (py::handle item : items) chunks.push_back(chunk_snapshot(item));

  std::shared_ptr<Store> store = store_of(self);
  Guard guard(*store);
  py::dict attachment = target_attachment(self);
  std::vector<Span> spans;
  long long end = store->end();
  for (const Snapshot &chunk : chunks) {
    // A later start leaves the steps in between NaN, in place; an earlier one would
    // overwrite or reorder steps. An empty chunk holds no steps but may not go back either.
    if (chunk.start < end + 1) raise_order_wrong(end, chunk.start);
    if (chunk.length == 0) continue;
    spans.push_back(
        span_of(chunk, static_cast<py::ssize_t>(chunk.start - store->start) - store->length));
    end = chunk.end();
  }
  const py::ssize_t added = static_cast<py::ssize_t>(end - store->end());
  if (added > 0) append_spans(*store, added, spans, Growth::Exact);
  for (const Snapshot &chunk : chunks) take_chunk_metadata(*store, attachment, chunk);
}

}  // namespace

py::object keys(py::object self, py::object hierarchy) {
  std::shared_ptr<Store> store = store_of(self);
  py::list names;
  {
    Guard guard(*store);
    for (const Column &column : store->columns) names.append(column.key);
  }
  if (!support::truth(hierarchy)) return names;
  py::dict groups;
  for (py::handle name : names) {
    py::tuple parts = name.attr("partition")("/");
    py::str category = parts[0], rest = parts[2];
    if (py::len(parts[1]) == 0) {
      category = py::str(kDefaultCategory);
      rest = py::reinterpret_borrow<py::str>(name);
    }
    if (!groups.contains(category)) groups[category] = py::list();
    groups[category].cast<py::list>().append(rest);
  }
  return groups;
}

py::list items(py::object self) {
  std::shared_ptr<Store> store = store_of(self);
  Guard guard(*store);
  py::list out;
  for (const Column &column : store->columns)
    out.append(py::make_tuple(column.key, field_of(*store, column.key)));
  return out;
}

namespace {

bool contains_key(py::object self, py::object key) {
  std::shared_ptr<Store> store = store_of(self);
  Guard guard(*store);
  std::string name;
  return resolve(*store, key, name) != nullptr;
}

py::object equals(py::object self, py::object other) {
  if (!is_result(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
  // One result at a time, each under its own lock: two opposite comparisons cannot deadlock.
  Snapshot a = snapshot_of(*store_of(self), self);
  Snapshot b = snapshot_of(*store_of(other), other);
  if (a.complete != b.complete || a.final != b.final || a.chunk_id != b.chunk_id ||
      a.start != b.start || a.length != b.length || a.dims != b.dims ||
      a.columns.size() != b.columns.size()) {
    return py::bool_(false);
  }
  for (const Column &x : a.columns) {
    auto y = std::find_if(b.columns.begin(), b.columns.end(),
                          [&](const Column &c) { return c.name == x.name; });
    if (y == b.columns.end() || y->shape.width != x.shape.width ||
        y->shape.complex != x.shape.complex) {
      return py::bool_(false);
    }
    if (!rows_equal(x.data, y->data, x.shape, a.length)) return py::bool_(false);
  }
  return py::bool_(plain_equal(a.attachment, b.attachment));
}

py::str describe(py::object self) {
  Snapshot s = snapshot_of(*store_of(self));
  return support::msg("exp_res_desc", py::bool_(s.complete), py::bool_(s.final), s.chunk_id,
                      s.start, s.end(), dims_to_python(s.dims));
}

py::object copy_result(py::object self, bool deep, py::object memo) {
  // The store first: a replaced one is refused before anything is copied.
  std::shared_ptr<Store> store = store_of(self);
  py::object cls = py::type::of(self);
  py::object copy = cls.attr("__new__")(cls);
  // An attribute that refers back to this result gets the copy, as deepcopy promises.
  if (deep && PyDict_Check(memo.ptr()))
    memo[py::int_(reinterpret_cast<uintptr_t>(self.ptr()))] = copy;
  py::object copy_module = py::module_::import("copy");
  for (py::handle item : dict_items(self.attr("__dict__"))) {
    py::handle name = PyTuple_GET_ITEM(item.ptr(), 0);
    if (py::str(name).cast<std::string>() == kStoreAttr) continue;
    py::object value = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item.ptr(), 1));
    if (deep) {
      value = copy_module.attr("deepcopy")(value, memo);
    } else if (py::str(name).cast<std::string>() == "attachment" && PyDict_Check(value.ptr())) {
      value = value.attr("copy")();  // each copy gets attachment entries of its own
    }
    copy.attr("__dict__")[name] = value;
  }
  copy.attr(kStoreAttr) = clone_store(*store, deep);
  return copy;
}

// Pickling keeps the instance's own attributes and carries the store as its serialised map.
py::dict result_getstate(py::object self) {
  py::dict state = py::dict(self.attr("__dict__")).attr("copy")();
  state[kStoreAttr] = serialize(self);
  return state;
}

void result_setstate(py::object self, py::dict state) {
  if (!state.contains(kStoreAttr)) raise_data_wrong();
  fill_from_map(self, state[kStoreAttr]);
  py::dict attrs = self.attr("__dict__");
  for (auto item : state) {
    if (py::str(item.first).cast<std::string>() != kStoreAttr) attrs[item.first] = item.second;
  }
}

template <typename Get>
auto locked(Get get) {
  return [get](py::object self) {
    std::shared_ptr<Store> store = store_of(self);
    Guard guard(*store);
    return get(*store);
  };
}

// A setter storing `convert(value)` into one field under the lock; the conversion (which
// may call Python) runs before the lock is taken.
template <typename Field, typename Convert>
auto locked_setter(Field Store::*field, Convert convert) {
  return [field, convert](py::object self, py::object value) {
    auto converted = convert(value);
    std::shared_ptr<Store> store = store_of(self);
    Guard guard(*store);
    (*store).*field = converted;
  };
}

void bind_store(py::module_ &m) {
  // A second import of the module (after it is dropped from sys.modules) keeps the store
  // type bound by the first: results of both imports hold the same kind of store.
  if (py::detail::get_type_info(typeid(Store))) return;
  // copy.copy / copy.deepcopy of a result's store may be a thread's first entry into C++,
  // and a large copy lets the GIL go: the thread is marked for the interpreter's exit first.
  py::class_<Store, std::shared_ptr<Store>> store(m, "_ResultStore");
  store
      .def("__copy__",
           [](Store &s) {
             support::park_thread_at_exit();
             return clone_store(s, false);
           })
      .def("__deepcopy__", [](Store &s, py::object) {
        support::park_thread_at_exit();
        return clone_store(s, true);
      });
  // The type lives on outside the module's namespace: pybind11 forgets a type once its
  // class object is gone.
  g_store_class = store.release();
  py::delattr(m, "_ResultStore");
}

void bind_field(py::module_ &m) {
  g_field_class =
      support::ClassBuilder(m, "ResultField", py::make_tuple(numpy().attr("ndarray")))
          .doc(
              "One data field of a Result: a read-only array with one entry (a number, or a\n"
              "row of shots) per step held, entry i being step item_id_start + i.\n"
              "reshape() without arguments gives the field shaped by the sweep, NaN\n"
              "where no step has arrived yet; with arguments it is ndarray.reshape.")
          .def("reshape", &field_reshape,
               "reshape(*shape, **kwargs)\n\nWithout arguments: the field shaped by the sweep. "
               "Otherwise ndarray.reshape.")
          .finish()
          .release();
}

void bind_result(py::module_ &m) {
  support::ClassBuilder builder(m, "Result");
  builder.doc(
      "The result of one experiment: data fields by key, one entry per sweep step held,\n"
      "steps item_id_start to item_id_end, appended with put_data or joined from result\n"
      "chunks (concatenate, merge_from_objs), saved and loaded as .vqres result files.");
  builder.def_static("__new__", &result_new)
      .def("__init__", &result_init, py::arg("complete") = false, py::arg("final") = false,
           py::arg("chunk_id") = 0, py::arg("item_id_start") = 0, py::arg("data") = py::none(),
           py::arg("dims") = py::none())
      .def_property("complete", locked([](Store &s) { return s.complete; }),
                    locked_setter(&Store::complete, [](py::handle v) { return support::truth(v); }),
                    "True when the result holds the whole experiment.")
      .def_property("final", locked([](Store &s) { return s.final; }),
                    locked_setter(&Store::final, [](py::handle v) { return support::truth(v); }),
                    "True when this is the experiment's last chunk.")
      .def_property("chunk_id", locked([](Store &s) { return s.chunk_id; }),
                    locked_setter(&Store::chunk_id, [](py::handle v) { return as_index(v); }),
                    "Number of the chunk.")
      .def_property_readonly("item_id_start", locked([](Store &s) { return s.start; }),
                             "Step id of the first step held.")
      .def_property_readonly("item_id_end", locked([](Store &s) { return s.end(); }),
                             "Step id of the last step held; item_id_start - 1 when none.")
      .def_property_readonly("length", locked([](Store &s) { return s.length; }),
                             "Number of steps held.")
      .def_property_readonly("total_sweep_steps",
                             locked([](Store &s) { return total_sweep_steps(s.dims, s.end()); }),
                             "Number of steps of the whole sweep.")
      .def_property_readonly("dims", locked([](Store &s) { return dims_to_python(s.dims); }),
                             "Number of steps of each sweep dimension (a new list), or None.")
      ;
  // Called for every step a pusher receives: bound without pybind11's dispatcher.
  {
    const std::string qualname = builder.qualname() + ".put_data";
    builder.attr("put_data",
                 support::make_fast_function(
                     {"put_data", qualname, py::str(m.attr("__name__")).cast<std::string>()},
                     support::FastSignature{qualname, {"self", "data"}, 2},
                     [](const py::handle *bound) {
                       put_data(support::borrow(bound[0]), support::borrow(bound[1]));
                       return py::object(py::none());
                     },
                     py::str("put_data(data)\n\nAppends steps: each value of the mapping lists "
                             "one field's entries, one per step.")));
  }
  builder
      .def("concatenate", &concatenate,
           "concatenate(other)\n\nAppends the steps of the result that continues this one.",
           py::arg("other"))
      .def("merge_from_objs", &merge_from_objs,
           "merge_from_objs(results)\n\nJoins results, in list order, after the steps held; steps "
           "that no result holds stay NaN.",
           py::arg("results"))
      .def("keys", &keys,
           "keys(hierarchy=False)\n\nThe field keys, or with hierarchy a dict of category to the "
           "names in it.",
           py::arg("hierarchy") = false)
      .def("items", &items, "items()\n\nPairs of field key and field.")
      .def(
          "__getitem__",
          [](py::object self, py::object key) { return field_of(*store_of(self), key); },
          py::arg("key"))
      .def("__contains__", &contains_key, py::arg("key"))
      .def("__iter__", [](py::object self) { return py::iter(keys(self, py::bool_(false))); })
      .def("__len__", locked([](Store &s) { return s.length; }))
      .def("__eq__", &equals, py::arg("other"))
      .attr("__hash__", py::none())
      .def("__repr__", &describe)
      .def("__copy__", [](py::object self) { return copy_result(self, false, py::none()); })
      .def(
          "__deepcopy__",
          [](py::object self, py::object memo) { return copy_result(self, true, memo); },
          py::arg("memo"))
      .def("__getstate__", &result_getstate)
      .def("__setstate__", &result_setstate, py::arg("state"))
      .def("serialize", &serialize,
           "serialize()\n\nThe whole result as a dict of plain values and arrays.")
      .def_classmethod(
          "deserialize", &deserialize,
          "deserialize(map)\n\nA new result built from a serialised dict; shares nothing with it.",
          py::arg("map"))
      .def("save_to_file", &save_to_file,
           "save_to_file(path)\n\nWrites the result file, replacing the old one whole.",
           py::arg("path"))
      .def_classmethod("load_from_file", &load_from_file,
                       "load_from_file(path)\n\nA new result read from a result file.",
                       py::arg("path"));
  g_result_class = builder.finish().release();
  if (!g_result_classes) g_result_classes = py::list().release();
  py::reinterpret_borrow<py::list>(g_result_classes).append(g_result_class);
}

// ---- Joining for callers of other modules (file_bytes.hpp) -----------------------------

py::object new_empty_result() {
  return result_new(py::make_tuple(py::reinterpret_borrow<py::object>(g_result_class)),
                    py::kwargs());
}

// concatenate(), but a chunk that does not continue the rows is answered with -1 before
// anything changes, and the first append of an empty result makes room for
// `expected_chunks` chunks of the first one's length.
py::ssize_t join_chunk(py::handle acc_handle, py::handle chunk_handle, py::ssize_t expected_chunks) {
  py::object acc = py::reinterpret_borrow<py::object>(acc_handle);
  py::object other = py::reinterpret_borrow<py::object>(chunk_handle);
  require_result(other, "concatenate() argument");
  Snapshot chunk = chunk_snapshot(other);
  std::shared_ptr<Store> store = store_of(acc);
  Guard guard(*store);
  py::dict attachment = target_attachment(acc);
  if (chunk.start != store->end() + 1) return -1;
  py::ssize_t reserve = 0;
  const bool first = store->length == 0;
  if (first && chunk.length > 0 && expected_chunks > 1)
    reserve = support::checked_mul(chunk.length, expected_chunks).value_or(0);
  if (chunk.length > 0)
    append_spans(*store, chunk.length, {span_of(chunk, 0)}, Growth::Amortised, reserve);
  take_chunk_metadata(*store, attachment, chunk);
  return first ? std::max(reserve, store->length) : store->length;
}

// What concatenating the chunks joined into `acc`, in their order, onto the new empty
// `merged` gives: the rows, the last chunk's final flag, the first dims, the attachments.
void adopt_joined(py::handle merged_handle, py::handle acc_handle) {
  py::object merged = py::reinterpret_borrow<py::object>(merged_handle);
  py::object acc = py::reinterpret_borrow<py::object>(acc_handle);
  std::shared_ptr<Store> from = store_of(acc), to = store_of(merged);
  if (from == to) support::raise(PyExc_RuntimeError, "a result cannot adopt its own rows");
  py::dict source = target_attachment(acc);
  py::dict target = target_attachment(merged);
  Guard from_guard(*from);
  Guard to_guard(*to);
  if (to->length != 0 || to->start != from->start)
    support::raise(PyExc_RuntimeError, "only a new empty result adopts joined rows");
  if (PyDict_Update(target.ptr(), source.ptr()) != 0) throw py::error_already_set();
  to->final = from->final;
  if (!to->dims && from->dims) to->dims = from->dims;
  to->columns = std::move(from->columns);
  to->index = std::move(from->index);
  to->length = from->length;
  to->changed();
  from->reset();
}

// The loader of result-file bytes held in memory (file_bytes.hpp), for the class this
// import made: its capsule holds that class and its own load_from_file entry, against which
// callers check the class they were given.
void bind_file_bytes_loader(py::module_ &m) {
  using namespace solvarin::result_file_bytes;
  auto own_entry = [](const char *name) {
    PyObject *entry =
        _PyType_Lookup(reinterpret_cast<PyTypeObject *>(g_result_class.ptr()), py::str(name).ptr());
    if (!entry) support::raise(PyExc_RuntimeError, std::string("Result.") + name + " is missing");
    return py::reinterpret_borrow<py::object>(entry).release().ptr();
  };
  PyObject *own = own_entry("load_from_file");
  // Reached only through the capsule, from C++ of another module, possibly on a thread of
  // its own: marked for the interpreter's exit first, as toolkit callables are.
  py::cpp_function load(
      [](py::object cls, py::bytes data) {
        support::park_thread_at_exit();
        return load_from_bytes(std::move(cls), std::move(data));
      },
      py::name("_load_from_bytes"));
  auto *loader = new Loader{g_result_class.ptr(),
                            own,
                            load.release().ptr(),
                            own_entry("__init__"),
                            own_entry("concatenate"),
                            own_entry("save_to_file"),
                            own_entry("serialize"),
                            &new_empty_result,
                            &join_chunk,
                            &adopt_joined,
                            &make_rows_writer};
  m.attr(kCapsuleAttr) = py::capsule(loader, kCapsuleName);
}

}  // namespace

}  // namespace solvarin::result_module

using namespace solvarin::result_module;

SOLVARIN_MODULE(result, m) {
  if (!g_numpy) g_numpy = py::module_::import("numpy").release();
  py::module_::import("msgpack");
  keep_library_unpackb();
  bind_store(m);
  bind_field(m);
  bind_result(m);
  bind_file_bytes_loader(m);
}
