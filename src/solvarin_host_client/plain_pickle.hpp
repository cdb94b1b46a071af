// The result codec of the direct line: a result object as the Base64 text of its pickle.
//
// Encoding is pickle.dumps (default protocol) and Base64. Decoding is the toolkit's payload
// reader (support::read_payload): plain data and numpy's arrays, dtypes and scalars only,
// every object made by the reader itself, any other global refused with
// pickle.UnpicklingError naming it before anything is built.
//
// A payload's budget (what its reading may hold at once) is its decoded length times
// kBudgetFactor and kBudgetConstant more, never past the ceiling (kBudgetCeiling unless the
// caller states another); its keys may take kWorkFactor steps a byte and kWorkConstant more.
// See budget_figures for the measurements behind them.
//
// On the client, Result.deserialize copies what the payload shares (an attachment that names
// one list many times, a column of rows named again and again) once per naming: before it
// runs, what that copy makes is measured against what is left of the same budget (see
// ResultCopy).
#pragma once

#include <solvarin/support.hpp>
#include <solvarin/support/payload_reader.hpp>

#include <algorithm>
#include <cstdint>

namespace solvarin::host::plain_pickle {

namespace py = pybind11;
namespace support = solvarin::support;

// Measured on 2026-12-31 (this machine, under load from other builds) with the reader's own
// charges (tests/tools/direct_line_payloads.py ordinary, and lists of 200,000 distinct empty
// containers): lists, tuples, dicts and sets of small and large ints, floats, short and long
// texts, records, pairs, nested lists, empty containers, numpy arrays of every kind and real
// results, under protocols 0 to 5, from 1 KB to 4 MiB, on the server's route and the
// client's. The most charged per decoded byte was 126.4 on the server (distinct empty sets,
// each an EMPTY_SET and a MEMOIZE: 216 bytes of set, its slot in the list and its memo entry
// for two bytes of stream) and 103.9 on the client (empty lists and dicts, which
// Result.deserialize copies); factor 160 leaves 27 % over the most. The ceiling holds a real
// result of the largest body the server admits on both routes: the client charges its arrays
// up to 7 times their decoded length (the reading, then what Result.deserialize copies), and
// the largest body decodes to 768 MiB.
inline constexpr std::uint64_t kBudgetFactor = 160;
inline constexpr std::uint64_t kBudgetConstant = std::uint64_t(4) << 20;
inline constexpr std::uint64_t kBudgetCeiling = std::uint64_t(6) << 30;  // 6 GiB
// Hashing visits about 4 ns an object, a comparison of colliding keys a few ns a digit: 32
// steps a byte and 16 Mi more keep a payload of 1 MiB within about 0.3 s of key work.
inline constexpr std::uint64_t kWorkFactor = 32;
inline constexpr std::uint64_t kWorkConstant = std::uint64_t(1) << 24;

inline support::PayloadLimits limits(std::uint64_t ceiling = kBudgetCeiling) {
  return {kBudgetFactor, kBudgetConstant, ceiling, kWorkFactor, kWorkConstant};
}

// The Base64 text of pickle.dumps(obj).
inline py::str encode(py::handle obj) {
  return support::base64_text(support::module_attr("pickle", "dumps")(obj));
}

// What Result.deserialize copies of a payload's value, measured before it runs: each
// container and array as often as the value names it (plain_copy makes one copy per naming,
// numpy one row per row a column names), charged as the reader charges what it makes. Past
// `allowed` bytes it stops and refuses, as the reader does.
class ResultCopy {
 public:
  ResultCopy(const support::PayloadLimits &limits, std::uint64_t decoded, std::uint64_t allowed)
      : limits_(limits), decoded_(decoded), allowed_(allowed) {}

  std::uint64_t used() const { return used_; }

  void measure(py::handle value) {
    if (!PyDict_Check(value.ptr())) return;  // Result refuses it itself
    // In the order Result.deserialize copies them: what nests past the recursion limit fails
    // there at the same place, before the copy has made anything that follows it.
    try {
      for (const char *part : {"attachment", "data"}) {
        PyObject *found = PyDict_GetItemString(value.ptr(), part);
        if (found) visit(found, 2);
      }
    } catch (py::error_already_set &caught) {
      if (!caught.matches(PyExc_RecursionError)) throw;
    }
  }

 private:
  void charge(std::uint64_t bytes) {
    used_ += bytes;
    if (used_ > allowed_) support::refuse_payload_budget(limits_, decoded_);
  }

  // `copies`: how many copies of an array the result makes (the columns' rows are copied
  // twice, the attachment's arrays once).
  void visit(PyObject *value, std::uint64_t copies) {
    charge(8);
    if (PyDict_Check(value)) {
      support::RecursionGuard guard(" while measuring a result");
      charge(64 + 160 * static_cast<std::uint64_t>(PyDict_GET_SIZE(value)));
      Py_ssize_t at = 0;
      PyObject *key = nullptr, *item = nullptr;
      while (PyDict_Next(value, &at, &key, &item)) {
        visit(key, copies);
        visit(item, copies);
      }
    } else if (PyList_Check(value) || PyTuple_Check(value)) {
      support::RecursionGuard guard(" while measuring a result");
      const Py_ssize_t count = PySequence_Fast_GET_SIZE(value);
      charge(72 + 16 * static_cast<std::uint64_t>(count));
      for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(value); ++i) {
        visit(PySequence_Fast_ITEMS(value)[i], copies);
      }
    } else if (PyObject_CheckBuffer(value)) {
      Py_buffer view;
      if (PyObject_GetBuffer(value, &view, PyBUF_RECORDS_RO) != 0) {
        PyErr_Clear();
        return;
      }
      const auto length = static_cast<std::uint64_t>(view.len);
      PyBuffer_Release(&view);
      charge(128 + copies * 2 * length);  // numeric copies: complex rows twice the bytes
    } else {
      charge(32);
    }
  }

  const support::PayloadLimits &limits_;
  std::uint64_t decoded_;
  std::uint64_t allowed_;
  std::uint64_t used_ = 0;
};

// The reading of one encoded result: Base64 (characters outside the alphabet skipped, bad
// padding an error), then the payload reader within the payload's budget.
class Reading {
 public:
  explicit Reading(py::handle text, std::uint64_t ceiling = kBudgetCeiling)
      : Reading(text, limits(ceiling)) {}
  Reading(py::handle text, const support::PayloadLimits &limits)
      : data_(support::decode_base64(text)), limits_(limits) {}

  py::object load() { return support::read_payload(data_, limits_, &figures_); }

  // `deserialize(value)` once what it copies of `value` fits what the budget has left.
  template <class Deserialize>
  py::object then(py::handle value, Deserialize &&deserialize) {
    const std::uint64_t left =
        figures_.budget > figures_.held ? figures_.budget - figures_.held : 0;
    ResultCopy copy(limits_, decoded(), left);
    copy.measure(value);
    figures_.peak = std::max(figures_.peak, figures_.held + copy.used());
    return deserialize();
  }

  std::uint64_t decoded() const {
    return static_cast<std::uint64_t>(PyBytes_GET_SIZE(data_.ptr()));
  }
  const support::PayloadFigures &figures() const { return figures_; }

 private:
  py::bytes data_;
  support::PayloadLimits limits_;
  support::PayloadFigures figures_;
};

// The object of an encoded result, read within its budget.
inline py::object decode(py::handle text, std::uint64_t ceiling = kBudgetCeiling) {
  return Reading(text, ceiling).load();
}

}  // namespace solvarin::host::plain_pickle
