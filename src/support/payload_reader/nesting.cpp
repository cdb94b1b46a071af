// The nesting walk: how deep pickle's writer recurses over a value whose containers were
// filled after they were named again (through the memo or DUP), where the depths the reader
// keeps for what it makes may be short, and the cycles through numpy's objects, which the
// collector cannot free. Iterative, each object once.
#include "numpy_makers.hpp"
#include "reading.hpp"

#include <algorithm>
#include <unordered_map>
#include <vector>

namespace solvarin::support::payload {

namespace {

struct Node {
  std::uint32_t index;
  std::uint32_t low;
  bool on_stack;
  bool numpy;  // an array, dtype or scalar: outside the collector's cycles
};

struct Frame {
  PyObject *object;
  std::uint32_t node;
  std::uint32_t depth;   // the levels above this object
  std::uint32_t step;    // the levels its children add
  Py_ssize_t at = 0;     // the next child
  PyObject *items;       // its children as a list (borrowed from `kept`), or null
  PyObject *pending = nullptr;  // a dict's value after its key
};

class Walk {
 public:
  explicit Walk(Budget &budget) : budget_(budget) {}

  // From `root`, then, for their cycles only, from each of `others` not met yet: what the
  // value no longer holds is not written again.
  std::uint32_t run(PyObject *root, const std::vector<PyObject *> &others) {
    walk_from(root);
    measuring_ = false;
    for (PyObject *other : others) {
      if (nodes_.find(other) == nodes_.end()) walk_from(other);
    }
    return deepest_;
  }

 private:
  void walk_from(PyObject *root) {
    visit(root, 0);
    while (!frames_.empty()) {
      Frame &frame = frames_.back();
      PyObject *child = next_child(frame);
      if (child) {
        const std::uint32_t depth = frame.depth + frame.step;
        const std::uint32_t parent = frame.node;
        budget_.charge_work(1);
        if (measuring_) deepest_ = std::max(deepest_, Budget::nesting(depth));
        auto found = nodes_.find(child);
        if (found == nodes_.end()) {
          visit(child, depth);
        } else if (graph_[found->second].on_stack) {
          if (found->second == parent && graph_[parent].numpy) refuse_cycle();  // holds itself
          graph_[parent].low = std::min(graph_[parent].low, graph_[found->second].index);
        }
        continue;
      }
      finish(frame.node);
      const std::uint32_t done = frame.node;
      frames_.pop_back();
      if (!frames_.empty()) {
        Node &parent = graph_[frames_.back().node];
        parent.low = std::min(parent.low, graph_[done].low);
      }
    }
  }

  // Pushes a frame for `object` when it holds anything, else nothing.
  void visit(PyObject *object, std::uint32_t depth) {
    std::uint32_t step = 0;
    PyObject *items = nullptr;
    bool numpy = false;
    if (PyList_CheckExact(object)) {
      step = kListLevels;
    } else if (PyTuple_CheckExact(object)) {
      step = kTupleLevels;
    } else if (PyDict_CheckExact(object)) {
      step = kDictLevels;
    } else if (PyAnySet_CheckExact(object)) {
      step = PyFrozenSet_CheckExact(object) ? kFrozenSetLevels : kSetLevels;
      items = keep(PySequence_List(object));
    } else if (is_exact_ndarray(object)) {
      // The array, its state tuple and the list of its items (its dtype two levels down,
      // counted at four with them).
      py::handle array(object);
      py::object dtype = array.attr("dtype");
      numpy = true;
      py::list children;
      if (py::cast<bool>(dtype.attr("hasobject"))) children = items_of_array(budget_, array);
      children.append(dtype);
      step = 4;
      items = keep(children.release().ptr());
    } else if (is_dtype(object)) {
      // Its base, its fields' dtypes and its metadata, five levels down at most.
      py::handle dtype(object);
      py::list children;
      py::object sub = dtype.attr("subdtype");
      if (!sub.is_none()) children.append(py::tuple(sub)[0]);
      py::object fields = dtype.attr("fields");
      if (!fields.is_none()) {
        for (py::handle entry : py::iter(fields.attr("values")())) {
          children.append(py::tuple(py::reinterpret_borrow<py::object>(entry))[0]);
        }
      }
      py::object metadata = dtype.attr("metadata");
      if (!metadata.is_none()) {
        // numpy shows its metadata dict through a read-only view, whose copy is the dict's
        // (its table copied whole: no key compared again) and holds the same objects.
        budget_.charge(charge_of_dict_with(py::len(metadata)));
        auto copy = py::reinterpret_steal<py::object>(
            checked(PyObject_CallMethod(metadata.ptr(), "copy", nullptr)));
        if (!PyDict_CheckExact(copy.ptr())) throw py::type_error("a dtype's metadata is no dict");
        children.append(copy);
      }
      if (children.empty()) return;
      numpy = true;
      step = 5;
      items = keep(children.release().ptr());
    } else if (is_numpy_scalar(object)) {
      py::object base = py::handle(object).attr("base");
      if (!is_exact_ndarray(base)) return;
      numpy = true;
      py::list children;
      children.append(base);
      step = 2;
      items = keep(children.release().ptr());
    } else {
      return;
    }
    budget_.charge(charge_of_table_entry());
    const auto node = static_cast<std::uint32_t>(graph_.size());
    graph_.push_back(Node{node, node, true, numpy});
    nodes_.emplace(object, node);
    path_.push_back(node);
    frames_.push_back(Frame{object, node, depth, step, 0, items});
  }

  PyObject *keep(PyObject *made) {
    if (!made) throw py::error_already_set();
    budget_.charge(charge_of_kept_list(static_cast<std::uint64_t>(Py_SIZE(made))));
    kept_.push_back(py::reinterpret_steal<py::object>(made));
    return made;
  }

  static PyObject *next_child(Frame &frame) {
    if (frame.items) {
      if (frame.at >= PyList_GET_SIZE(frame.items)) return nullptr;
      return PyList_GET_ITEM(frame.items, frame.at++);
    }
    if (PyList_CheckExact(frame.object)) {
      if (frame.at >= PyList_GET_SIZE(frame.object)) return nullptr;
      return PyList_GET_ITEM(frame.object, frame.at++);
    }
    if (PyTuple_CheckExact(frame.object)) {
      if (frame.at >= PyTuple_GET_SIZE(frame.object)) return nullptr;
      return PyTuple_GET_ITEM(frame.object, frame.at++);
    }
    // A dict: each key, then its value.
    if (frame.pending) {
      PyObject *value = frame.pending;
      frame.pending = nullptr;
      return value;
    }
    PyObject *key = nullptr;
    if (!PyDict_Next(frame.object, &frame.at, &key, &frame.pending)) return nullptr;
    return key;
  }

  // The end of a node's visit: when it roots a strongly connected part, that part is taken
  // off the path; one of more than one object that holds one of numpy's is a cycle the
  // collector cannot free.
  void finish(std::uint32_t node) {
    if (graph_[node].low != graph_[node].index) return;
    size_t count = 0;
    bool numpy = false;
    while (true) {
      const std::uint32_t top = path_.back();
      path_.pop_back();
      graph_[top].on_stack = false;
      ++count;
      numpy = numpy || graph_[top].numpy;
      if (top == node) break;
    }
    if (count > 1 && numpy) refuse_cycle();
  }

  Budget &budget_;
  std::vector<Frame> frames_;
  std::vector<Node> graph_;
  std::vector<std::uint32_t> path_;
  std::unordered_map<PyObject *, std::uint32_t> nodes_;
  std::vector<py::object> kept_;
  std::uint32_t deepest_ = 0;
  bool measuring_ = true;  // the nesting of what is walked
};

}  // namespace

void refuse_cycle() {
  refuse(std::string("the payload makes a cycle of references through one of numpy's objects (an "
                     "array, a dtype or a scalar): a cycle the garbage collector cannot free"));
}

std::uint32_t walk_nesting(Budget &budget, PyObject *root, const std::vector<PyObject *> &others) {
  return Walk(budget).run(root, others);
}

}  // namespace solvarin::support::payload
