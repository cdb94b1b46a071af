#include "solvarin/support/allocation_count.hpp"

// numpy's API table is this file's own (no other file of the toolkit includes numpy).
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <atomic>
#include <cstdio>
#include <limits>

namespace solvarin::support {

namespace {

constexpr const char *kSharedKey = "solvarin_support.allocation_count.2";
constexpr const char *kNumpyHandlerName = "mem_handler";  // the name numpy requires
constexpr PyMemAllocatorDomain kDomains[] = {PYMEM_DOMAIN_RAW, PYMEM_DOMAIN_MEM,
                                             PYMEM_DOMAIN_OBJ};

// The count of this thread. Every module links its own copy of this file; only the copy of
// the module that made the shared table is ever used (its functions are in the table).
// Initial-exec: read straight from the thread's block, no lookup call on every allocation
// of the process (one pointer of the static TLS reserve that glibc keeps for modules).
__attribute__((tls_model("initial-exec"))) thread_local AllocationTally *t_tally = nullptr;

// Adds `bytes` to the thread's count; false when the allocation is to fail.
bool take_counted(AllocationTally *tally, std::uint64_t bytes) {
  if (tally->exceeded) {
    if (bytes > tally->unwinding) return false;
    tally->unwinding -= bytes;
    return true;
  }
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(tally->used, bytes, &sum)) sum = ~std::uint64_t(0);
  tally->used = sum;
  if (sum <= tally->limit) return true;
  tally->exceeded = true;
  return false;
}

// --- Python's allocators ----------------------------------------------------------------------

// One installation of the hook over one domain: what it wraps. Kept for the process, since
// memory allocated through it may be freed through it at any time. A profiler installed over
// the hook and the hook put back on top of it leave two layers; only the newest counts.
struct Layer {
  PyMemAllocatorEx wrapped;
  int domain;
};

std::atomic<Layer *> g_current[3];

// The layer of `ctx` counts (it is the newest over its domain) and the thread counts, and the
// call is no part of one already counted: the tally to count in, else null.
inline AllocationTally *counting(void *ctx) {
  AllocationTally *tally = t_tally;
  if (__builtin_expect(tally == nullptr, 1)) return nullptr;
  const Layer *layer = static_cast<const Layer *>(ctx);
  if (tally->passing_on || g_current[layer->domain].load(std::memory_order_relaxed) != layer) {
    return nullptr;
  }
  return tally;
}

// Calls `pass_on()` as one counted allocation of `bytes`, or fails it (null).
template <class PassOn>
inline void *counted(AllocationTally *tally, std::uint64_t bytes, PassOn &&pass_on) {
  if (!take_counted(tally, bytes)) return nullptr;
  tally->passing_on = true;
  void *made = pass_on();
  tally->passing_on = false;
  return made;
}

void *hook_malloc(void *ctx, size_t size) {
  const Layer *layer = static_cast<const Layer *>(ctx);
  auto pass_on = [&] { return layer->wrapped.malloc(layer->wrapped.ctx, size); };
  AllocationTally *tally = counting(ctx);
  return tally ? counted(tally, size, pass_on) : pass_on();
}

void *hook_calloc(void *ctx, size_t count, size_t size) {
  const Layer *layer = static_cast<const Layer *>(ctx);
  auto pass_on = [&] { return layer->wrapped.calloc(layer->wrapped.ctx, count, size); };
  AllocationTally *tally = counting(ctx);
  if (!tally) return pass_on();
  size_t bytes = 0;
  if (__builtin_mul_overflow(count, size, &bytes)) bytes = std::numeric_limits<size_t>::max();
  return counted(tally, bytes, pass_on);
}

// A reallocation counts its new size: what it may have to allocate.
void *hook_realloc(void *ctx, void *ptr, size_t size) {
  const Layer *layer = static_cast<const Layer *>(ctx);
  auto pass_on = [&] { return layer->wrapped.realloc(layer->wrapped.ctx, ptr, size); };
  AllocationTally *tally = counting(ctx);
  return tally ? counted(tally, size, pass_on) : pass_on();
}

void hook_free(void *ctx, void *ptr) {
  const Layer *layer = static_cast<const Layer *>(ctx);
  layer->wrapped.free(layer->wrapped.ctx, ptr);
}

// Puts the hook on top of each domain where something else is (the first count, or a
// profiler's allocators installed or restored since). GIL held.
void ensure_on_top() {
  for (PyMemAllocatorDomain domain : kDomains) {
    PyMemAllocatorEx top;
    PyMem_GetAllocator(domain, &top);
    if (top.malloc == &hook_malloc) {  // one of ours, uncovered again: it counts from now on
      g_current[domain].store(static_cast<Layer *>(top.ctx));
      continue;
    }
    Layer *layer = new Layer{top, static_cast<int>(domain)};
    g_current[domain].store(layer);
    PyMemAllocatorEx mine{layer, &hook_malloc, &hook_calloc, &hook_realloc, &hook_free};
    PyMem_SetAllocator(domain, &mine);
  }
}

bool on_top(int domain) {
  if (domain < 0 || domain > 2) return false;
  PyMemAllocatorEx top;
  PyMem_GetAllocator(static_cast<PyMemAllocatorDomain>(domain), &top);
  return top.malloc == &hook_malloc && top.ctx == g_current[domain].load();
}

// --- numpy's data memory ------------------------------------------------------------------------

// A numpy memory handler counting what it allocates, over the handler it wraps (numpy's
// default, or one the application set). Lives as long as its capsule, which every array
// allocated through it holds.
struct NumpyLayer {
  PyDataMem_Handler handler;  // first: the capsule's pointer
  PyObject *wrapped;          // the wrapped handler's capsule (a strong reference)
  PyDataMemAllocator inner;
};

void *numpy_malloc(void *ctx, size_t size) {
  AllocationTally *tally = t_tally;
  if (tally && !take_counted(tally, size)) return nullptr;
  const PyDataMemAllocator &inner = static_cast<NumpyLayer *>(ctx)->inner;
  return inner.malloc(inner.ctx, size);
}

void *numpy_calloc(void *ctx, size_t count, size_t size) {
  size_t bytes = 0;
  if (__builtin_mul_overflow(count, size, &bytes)) bytes = std::numeric_limits<size_t>::max();
  AllocationTally *tally = t_tally;
  if (tally && !take_counted(tally, bytes)) return nullptr;
  const PyDataMemAllocator &inner = static_cast<NumpyLayer *>(ctx)->inner;
  return inner.calloc(inner.ctx, count, size);
}

void *numpy_realloc(void *ctx, void *ptr, size_t size) {
  AllocationTally *tally = t_tally;
  if (tally && !take_counted(tally, size)) return nullptr;
  const PyDataMemAllocator &inner = static_cast<NumpyLayer *>(ctx)->inner;
  return inner.realloc(inner.ctx, ptr, size);
}

void numpy_free(void *ctx, void *ptr, size_t size) {
  const PyDataMemAllocator &inner = static_cast<NumpyLayer *>(ctx)->inner;
  inner.free(inner.ctx, ptr, size);
}

bool g_numpy_tried = false;
bool g_numpy_ready = false;
PyObject *g_numpy_layer = nullptr;  // the capsule of the last layer made (a strong reference)

bool numpy_ready() {
  if (!g_numpy_tried) {
    g_numpy_tried = true;
    g_numpy_ready = _import_array() >= 0;
    if (!g_numpy_ready) PyErr_Clear();  // no numpy: no array can be made either
  }
  return g_numpy_ready;
}

const PyDataMem_Handler *handler_of(PyObject *capsule) {
  if (!PyCapsule_IsValid(capsule, kNumpyHandlerName)) return nullptr;
  return static_cast<const PyDataMem_Handler *>(PyCapsule_GetPointer(capsule, kNumpyHandlerName));
}

void drop_numpy_layer(PyObject *capsule) {
  auto *layer = static_cast<NumpyLayer *>(PyCapsule_GetPointer(capsule, kNumpyHandlerName));
  if (!layer) {
    PyErr_Clear();
    return;
  }
  Py_DECREF(layer->wrapped);
  delete layer;
}

// The counting handler over `current` (new reference), the last one made when it wraps the
// same handler; null on an error (cleared).
PyObject *numpy_layer_over(PyObject *current, const PyDataMem_Handler *inner) {
  if (g_numpy_layer) {
    auto *last = static_cast<NumpyLayer *>(PyCapsule_GetPointer(g_numpy_layer, kNumpyHandlerName));
    if (last && last->wrapped == current) return Py_NewRef(g_numpy_layer);
  }
  auto *layer = new NumpyLayer{};
  std::snprintf(layer->handler.name, sizeof layer->handler.name, "solvarin_counted");
  layer->handler.version = 1;
  layer->handler.allocator = {layer, &numpy_malloc, &numpy_calloc, &numpy_realloc, &numpy_free};
  layer->wrapped = Py_NewRef(current);
  layer->inner = inner->allocator;
  PyObject *capsule = PyCapsule_New(&layer->handler, kNumpyHandlerName, &drop_numpy_layer);
  if (!capsule) {
    PyErr_Clear();
    Py_DECREF(layer->wrapped);
    delete layer;
    return nullptr;
  }
  Py_XSETREF(g_numpy_layer, Py_NewRef(capsule));
  return capsule;
}

// Sets the counting handler for the current context: the handler it replaced (a new
// reference), or null when nothing was set (no numpy, the counting handler already set).
PyObject *numpy_begin() {
  if (!numpy_ready()) return nullptr;
  PyObject *current = PyDataMem_GetHandler();
  const PyDataMem_Handler *inner = current ? handler_of(current) : nullptr;
  if (!inner || inner->allocator.malloc == &numpy_malloc) {
    PyErr_Clear();
    Py_XDECREF(current);
    return nullptr;
  }
  PyObject *mine = numpy_layer_over(current, inner);
  Py_DECREF(current);
  if (!mine) return nullptr;
  PyObject *before = PyDataMem_SetHandler(mine);
  Py_DECREF(mine);
  if (!before) PyErr_Clear();
  return before;
}

void numpy_end(PyObject *before) {
  PyObject *mine = PyDataMem_SetHandler(before);
  if (mine) {
    Py_DECREF(mine);
  } else {
    PyErr_Clear();
  }
  Py_DECREF(before);
}

// --- the table shared by every module -----------------------------------------------------------

struct Shared {
  void (*begin)(AllocationTally *);
  void (*end)(AllocationTally *);
  PyObject *(*numpy_begin)();
  void (*numpy_end)(PyObject *);
  bool (*on_top)(int);
  AllocationTally *(*current)();
};

void begin_counting(AllocationTally *tally) {
  ensure_on_top();
  tally->outer = t_tally;
  t_tally = tally;
}

void end_counting(AllocationTally *tally) { t_tally = tally->outer; }

AllocationTally *current_tally() { return t_tally; }

Shared *shared() {
  static Shared *kept = nullptr;  // this module's copy of the shared pointer (GIL held)
  if (kept) return kept;
  if (void *found = py::get_shared_data(kSharedKey)) return kept = static_cast<Shared *>(found);
  kept = new Shared{&begin_counting, &end_counting, &numpy_begin, &numpy_end, &on_top,
                    &current_tally};
  py::set_shared_data(kSharedKey, kept);
  return kept;
}

// Runs `step` with the pending error, if any, put aside.
template <class Step>
void keeping_error(Step &&step) {
  PyObject *type, *value, *trace;
  PyErr_Fetch(&type, &value, &trace);
  step();
  PyErr_Restore(type, value, trace);
}

}  // namespace

AllocationCount::Scope::Scope(AllocationTally &tally) : tally_(&tally) {
  Shared *table = shared();
  keeping_error([&] { numpy_before_ = table->numpy_begin(); });
  numpy_set_ = numpy_before_ != nullptr;
  table->begin(&tally);
}

AllocationCount::Scope::~Scope() {
  Shared *table = shared();
  keeping_error([&] {
    table->end(tally_);
    if (numpy_set_) table->numpy_end(numpy_before_);
  });
}

bool allocations_counted() {
  return shared()->current() != nullptr;
}

bool count_allocation(std::uint64_t bytes) {
  AllocationTally *tally = shared()->current();
  return !tally || take_counted(tally, bytes);
}

bool allocation_hook_on_top(int domain) {
  return shared()->on_top(domain);
}

}  // namespace solvarin::support
