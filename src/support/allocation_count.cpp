#include "solvarin/support/allocation_count.hpp"

// numpy's API table is this file's own (no other file of the toolkit includes numpy).
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace solvarin::support {

// Doubles the open-addressing table `slots` (linear probing, `mask` its size less one; a
// first one of `first` slots when there is none), every entry put back from its home;
// false when the C library has no memory. `key` reads an entry's key (0: empty).
template <class Slot, class Key, class Home>
bool grow_table(Slot *&slots, std::size_t &mask, std::size_t first, Key key, Home home) {
  const std::size_t capacity = slots ? (mask + 1) * 2 : first;
  auto *grown = static_cast<Slot *>(std::calloc(capacity, sizeof(Slot)));
  if (!grown) return false;
  Slot *old = slots;
  const std::size_t old_capacity = slots ? mask + 1 : 0;
  slots = grown;
  mask = capacity - 1;
  for (std::size_t i = 0; i < old_capacity; ++i) {
    if (key(old[i]) == 0) continue;
    std::size_t at = home(key(old[i]));
    while (key(slots[at]) != 0) at = (at + 1) & mask;
    slots[at] = old[i];
  }
  std::free(old);
  return true;
}

// Sizes kept by address for the blocks that fit no page record (below): open addressing over
// the address (linear probing, deletion by shifting back, no tombstones).
struct ExactBlocks {
  struct Entry {
    std::uintptr_t address;  // 0: empty
    std::uint64_t size;
  };
  Entry *slots = nullptr;
  std::size_t mask = 0;  // slots - 1 (a power of two)
  std::size_t used = 0;

  std::size_t home(std::uintptr_t address) const {
    return static_cast<std::size_t>(((address >> 4) * 0x9E3779B97F4A7C15ull) >> 20) & mask;
  }

  // Room for one more entry; false when the C library has no memory for a larger table.
  bool reserve_one() {
    if (slots && (used + 1) * 4 <= (mask + 1) * 3) return true;
    return grow_table(
        slots, mask, 1024, [](const Entry &entry) { return entry.address; },
        [this](std::uintptr_t address) { return home(address); });
  }

  // The size kept for `address`, which is removed; 0 when none (no counted block is empty:
  // a block of 0 bytes is kept as 1).
  std::uint64_t take(std::uintptr_t address) {
    if (!slots || address == 0) return 0;
    std::size_t at = home(address);
    while (slots[at].address != address) {
      if (slots[at].address == 0) return 0;
      at = (at + 1) & mask;
    }
    const std::uint64_t size = slots[at].size;
    // Shift back the entries after it whose home is not between the hole and themselves.
    std::size_t hole = at;
    for (std::size_t next = (hole + 1) & mask; slots[next].address != 0; next = (next + 1) & mask) {
      const std::size_t want = home(slots[next].address);
      const bool stays =
          hole <= next ? (hole < want && want <= next) : (hole < want || want <= next);
      if (stays) continue;
      slots[hole] = slots[next];
      hole = next;
    }
    slots[hole] = Entry{0, 0};
    --used;
    return size;
  }

  // Keeps `size` for `address` (room reserved); the size of a stale entry it replaces, else 0.
  std::uint64_t put(std::uintptr_t address, std::uint64_t size) {
    std::size_t at = home(address);
    while (slots[at].address != 0) {
      if (slots[at].address == address) {
        const std::uint64_t stale = slots[at].size;
        slots[at].size = size;
        return stale;
      }
      at = (at + 1) & mask;
    }
    slots[at] = Entry{address, size};
    ++used;
    return 0;
  }

  ~ExactBlocks() { std::free(slots); }
};

// The sizes of the blocks one count holds, in memory of the C library's own so that keeping
// it never comes back into the hook. A block on a 16-byte grain (what Python's and numpy's
// allocators hand out) is kept in the record of its 4 KiB page, one size for each grain:
// the blocks an allocator hands out one after another (a run of small objects) fall in one
// record, so keeping them walks memory in order instead of a cache line each, and the table
// of pages is small. Any other block is kept by its address in an ExactBlocks.
struct HeldBlocks {
  static constexpr unsigned kPageShift = 12;
  static constexpr unsigned kGrainShift = 4;
  static constexpr std::size_t kGrains = std::size_t(1) << (kPageShift - kGrainShift);
  struct Page {
    std::uint32_t sizes[kGrains];  // 0: no block
  };
  struct Slot {
    std::uintptr_t number;  // the page's number (address >> kPageShift); 0: empty
    Page *page;
  };
  Slot *slots = nullptr;
  std::size_t mask = 0;
  std::size_t pages = 0;
  std::uintptr_t last_number = 0;  // the page used last
  Page *last_page = nullptr;
  ExactBlocks exact;

  static bool on_grain(std::uintptr_t address, std::uint64_t size) {
    return (address & ((1u << kGrainShift) - 1)) == 0 && size < UINT32_MAX &&
           (address >> kPageShift) != 0;
  }
  static std::size_t grain(std::uintptr_t address) {
    return (address >> kGrainShift) & (kGrains - 1);
  }
  std::size_t home(std::uintptr_t number) const {
    return static_cast<std::size_t>((number * 0x9E3779B97F4A7C15ull) >> 24) & mask;
  }

  Page *find(std::uintptr_t number) {
    if (number == last_number) return last_page;
    if (!slots) return nullptr;
    for (std::size_t at = home(number);; at = (at + 1) & mask) {
      if (slots[at].number == number) {
        last_number = number;
        return last_page = slots[at].page;
      }
      if (slots[at].number == 0) return nullptr;
    }
  }

  // The record of page `number`, made if need be; null when the C library has no memory.
  Page *make(std::uintptr_t number) {
    if (Page *found = find(number)) return found;
    if ((!slots || (pages + 1) * 2 > mask + 1) &&
        !grow_table(
            slots, mask, 256, [](const Slot &slot) { return slot.number; },
            [this](std::uintptr_t page) { return home(page); })) {
      return nullptr;
    }
    auto *page = static_cast<Page *>(std::calloc(1, sizeof(Page)));
    if (!page) return nullptr;
    std::size_t at = home(number);
    while (slots[at].number != 0) at = (at + 1) & mask;
    slots[at] = Slot{number, page};
    ++pages;
    last_number = number;
    return last_page = page;
  }

  // The size kept for `address`, which is removed; 0 when none (no counted block is empty:
  // a block of 0 bytes is kept as 1).
  std::uint64_t take(std::uintptr_t address) {
    if (address == 0) return 0;
    if (Page *page = find(address >> kPageShift)) {
      std::uint32_t &size = page->sizes[grain(address)];
      if (size != 0) {
        const std::uint64_t kept = size;
        size = 0;
        return kept;
      }
    }
    return exact.used ? exact.take(address) : 0;
  }

  // Keeps `size` for `address`: the size of a stale entry it replaces, else 0. A block that
  // finds no room is not kept: it stays counted, which only overstates what is held.
  std::uint64_t put(std::uintptr_t address, std::uint64_t size) {
    if (on_grain(address, size)) {
      std::uint64_t stale = exact.used ? exact.take(address) : 0;
      if (Page *page = make(address >> kPageShift)) {
        std::uint32_t &kept = page->sizes[grain(address)];
        stale += kept;
        kept = static_cast<std::uint32_t>(size);
      }
      return stale;
    }
    const std::uint64_t stale = take(address);
    if (exact.reserve_one()) exact.put(address, size);
    return stale;
  }

  ~HeldBlocks() {
    for (std::size_t i = 0; slots && i <= mask; ++i) std::free(slots[i].page);
    std::free(slots);
  }
};

namespace {

constexpr const char *kSharedKey = "solvarin_support.allocation_count.3";
constexpr const char *kNumpyHandlerName = "mem_handler";  // the name numpy requires
// The domains the hook counts: those called only with the GIL held (see the header).
constexpr PyMemAllocatorDomain kDomains[] = {PYMEM_DOMAIN_MEM, PYMEM_DOMAIN_OBJ};
constexpr unsigned kAllDomains = (1u << PYMEM_DOMAIN_MEM) | (1u << PYMEM_DOMAIN_OBJ);

// The count of this thread. Every module links its own copy of this file; only the copy of
// the module that made the shared table is ever used (its functions are in the table).
// Initial-exec: read straight from the thread's block, no lookup call on every allocation
// of the process (one pointer of the static TLS reserve that glibc keeps for modules).
__attribute__((tls_model("initial-exec"))) thread_local AllocationTally *t_tally = nullptr;

inline void note_peak(AllocationTally *tally, std::uint64_t held) {
  if (held > tally->peak) tally->peak = held;
}

// Adds `bytes` to what the count holds; false when the request is to fail.
inline bool charge(AllocationTally *tally, std::uint64_t bytes) {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(tally->held, bytes, &sum)) sum = ~std::uint64_t(0);
  std::uint64_t passed = 0;
  if (__builtin_add_overflow(tally->passed, bytes, &passed)) passed = ~std::uint64_t(0);
  if (tally->exceeded) {
    if (bytes > tally->unwinding) return false;
    tally->unwinding -= bytes;
  } else if (sum > tally->limit || passed > tally->passed_limit) {
    tally->exceeded = true;
    note_peak(tally, sum);
    return false;
  }
  tally->held = sum;
  tally->passed = passed;
  note_peak(tally, sum);
  return true;
}

inline void discharge(AllocationTally *tally, std::uint64_t bytes) {
  tally->held = bytes < tally->held ? tally->held - bytes : 0;
}

// Puts back what a failed call took or gave back.
void restore(AllocationTally *tally, std::uint64_t bytes) {
  if (__builtin_add_overflow(tally->held, bytes, &tally->held)) tally->held = ~std::uint64_t(0);
}

std::uint64_t kept_size(size_t size) { return size ? size : 1; }

// The count for a call of the hook's or numpy's layers over `domain` (-1: numpy), else null:
// outside a count, inside a call already counted, or for a probe (noted).
inline AllocationTally *counting(int domain) {
  AllocationTally *tally = t_tally;
  if (__builtin_expect(tally == nullptr, 1)) return nullptr;
  if (tally->passing_on) return nullptr;
  if (tally->probing) {
    if (domain >= 0) tally->reached |= 1u << domain;
    return nullptr;
  }
  return tally;
}

// `pass_on()` with the count told that what it does is already counted.
template <class PassOn>
inline auto passed_on(AllocationTally *tally, PassOn &&pass_on) {
  tally->passing_on = true;
  auto made = pass_on();
  tally->passing_on = false;
  return made;
}

// A new block of `bytes` (malloc, calloc), made by `make()` if the count allows it.
template <class Make>
void *counted_new(AllocationTally *tally, std::uint64_t bytes, Make &&make) {
  if (tally->collecting) return passed_on(tally, make);
  if (!tally->blocks) return nullptr;  // no table to keep it in: refused
  HeldBlocks &blocks = *tally->blocks;
  if (!charge(tally, bytes)) return nullptr;
  void *made = passed_on(tally, make);
  if (!made) {
    discharge(tally, bytes);
    return nullptr;
  }
  discharge(tally, blocks.put(reinterpret_cast<std::uintptr_t>(made), bytes));
  return made;
}

// `ptr` resized to `size` by `resize()`: one of the count's blocks changes the count by the
// new size less the old; another's new block is counted whole and is the count's from then.
template <class Resize>
void *counted_resize(AllocationTally *tally, void *ptr, std::uint64_t size, Resize &&resize) {
  if (!tally->blocks) return nullptr;
  HeldBlocks &blocks = *tally->blocks;
  const std::uint64_t old = blocks.take(reinterpret_cast<std::uintptr_t>(ptr));
  if (tally->collecting) {  // the collector's: no longer counted
    discharge(tally, old);
    return passed_on(tally, resize);
  }
  auto keep_old = [&] {
    if (old) blocks.put(reinterpret_cast<std::uintptr_t>(ptr), old);
  };
  const bool grows = size > old;
  if (grows && !charge(tally, size - old)) {
    keep_old();
    return nullptr;
  }
  if (!grows) discharge(tally, old - size);
  void *made = passed_on(tally, resize);
  if (!made) {  // the old block stays as it was
    if (grows) {
      discharge(tally, size - old);
    } else {
      restore(tally, old - size);
    }
    keep_old();
    return nullptr;
  }
  discharge(tally, blocks.put(reinterpret_cast<std::uintptr_t>(made), size));
  return made;
}

// A free of `ptr`: taken off when it is one of the count's blocks.
void counted_free(AllocationTally *tally, void *ptr) {
  if (ptr && tally->blocks)
    discharge(tally, tally->blocks->take(reinterpret_cast<std::uintptr_t>(ptr)));
}

// --- Python's allocators ----------------------------------------------------------------------

// One layer of the hook over one domain: what it wraps. A slot is written once, before its
// layer is first installed (GIL held), and kept for the process: memory allocated through it
// may be freed through it at any time, and a profiler may hold it to restore it.
struct Layer {
  PyMemAllocatorEx wrapped;
  int domain;
};

constexpr int kLayerSlots = 16;
Layer g_layers[3][kLayerSlots];
int g_layers_made[3];  // GIL held

void *hook_malloc(void *ctx, size_t size) {
  const Layer *layer = static_cast<const Layer *>(ctx);
  AllocationTally *tally = counting(layer->domain);
  if (__builtin_expect(!tally, 1)) return layer->wrapped.malloc(layer->wrapped.ctx, size);
  return counted_new(tally, kept_size(size),
                     [&] { return layer->wrapped.malloc(layer->wrapped.ctx, size); });
}

void *hook_calloc(void *ctx, size_t count, size_t size) {
  const Layer *layer = static_cast<const Layer *>(ctx);
  AllocationTally *tally = counting(layer->domain);
  if (__builtin_expect(!tally, 1)) return layer->wrapped.calloc(layer->wrapped.ctx, count, size);
  size_t bytes = 0;
  if (__builtin_mul_overflow(count, size, &bytes)) bytes = std::numeric_limits<size_t>::max();
  return counted_new(tally, kept_size(bytes),
                     [&] { return layer->wrapped.calloc(layer->wrapped.ctx, count, size); });
}

void *hook_realloc(void *ctx, void *ptr, size_t size) {
  const Layer *layer = static_cast<const Layer *>(ctx);
  AllocationTally *tally = counting(layer->domain);
  auto pass_on = [&] { return layer->wrapped.realloc(layer->wrapped.ctx, ptr, size); };
  if (__builtin_expect(!tally, 1)) return pass_on();
  return ptr ? counted_resize(tally, ptr, kept_size(size), pass_on)
             : counted_new(tally, kept_size(size), pass_on);
}

void hook_free(void *ctx, void *ptr) {
  const Layer *layer = static_cast<const Layer *>(ctx);
  AllocationTally *tally = counting(layer->domain);
  if (__builtin_expect(!tally, 1)) return layer->wrapped.free(layer->wrapped.ctx, ptr);
  counted_free(tally, ptr);
  tally->passing_on = true;
  layer->wrapped.free(layer->wrapped.ctx, ptr);
  tally->passing_on = false;
}

bool same_allocator(const PyMemAllocatorEx &a, const PyMemAllocatorEx &b) {
  return a.ctx == b.ctx && a.malloc == b.malloc && a.calloc == b.calloc &&
         a.realloc == b.realloc && a.free == b.free;
}

// The slot wrapping `top` in `domain`: the one made for it before, else a new one; null when
// the table is full.
Layer *layer_over(int domain, const PyMemAllocatorEx &top) {
  for (int i = 0; i < g_layers_made[domain]; ++i) {
    if (same_allocator(g_layers[domain][i].wrapped, top)) return &g_layers[domain][i];
  }
  if (g_layers_made[domain] == kLayerSlots) return nullptr;
  Layer *layer = &g_layers[domain][g_layers_made[domain]++];
  *layer = Layer{top, domain};
  return layer;
}

PyMemAllocatorEx hook_over(Layer *layer) {
  return {layer, &hook_malloc, &hook_calloc, &hook_realloc, &hook_free};
}

// Puts a layer of the hook on top of `domain`, over whatever is there.
void install(PyMemAllocatorDomain domain) {
  PyMemAllocatorEx top;
  PyMem_GetAllocator(domain, &top);
  if (Layer *layer = layer_over(domain, top)) {
    PyMemAllocatorEx mine = hook_over(layer);
    PyMem_SetAllocator(domain, &mine);
  }
}

// Takes the hook off `domain` when nothing but its one layer was ever there: the domain's
// allocators have never changed under the hook, and the layer is still on top. Otherwise the
// hook stays, and once it sits under a profiler, a profiler's stop can no longer take it out.
void uninstall(PyMemAllocatorDomain domain) {
  if (g_layers_made[domain] != 1) return;
  PyMemAllocatorEx top;
  PyMem_GetAllocator(domain, &top);
  Layer *only = &g_layers[domain][0];
  PyMemAllocatorEx mine = hook_over(only);
  if (same_allocator(top, mine)) PyMem_SetAllocator(domain, &only->wrapped);
}

// The domains whose allocators go through a layer of the hook now: one block of each asked
// for and freed, the layers told it is a probe.
unsigned reached_domains() {
  AllocationTally probe;
  probe.probing = true;
  AllocationTally *saved = t_tally;
  t_tally = &probe;
  PyMem_Free(PyMem_Malloc(1));
  PyObject_Free(PyObject_Malloc(1));
  t_tally = saved;
  return probe.reached;
}

bool on_top(int domain) {
  if (domain < 0 || domain > 2) return false;
  PyMemAllocatorEx top;
  PyMem_GetAllocator(static_cast<PyMemAllocatorDomain>(domain), &top);
  return top.malloc == &hook_malloc;
}

int layers_made(int domain) { return domain < 0 || domain > 2 ? 0 : g_layers_made[domain]; }

// --- the collector --------------------------------------------------------------------------

// The count the collector interrupted on this thread (set between the gate's two callbacks).
thread_local AllocationTally *t_collected = nullptr;

bool is_phase(PyObject *const *args, Py_ssize_t nargs, const char *phase) {
  return nargs >= 1 && PyUnicode_Check(args[0]) &&
         PyUnicode_CompareWithASCIIString(args[0], phase) == 0;
}

// First of gc.callbacks: at "start", the thread's count stops adding.
PyObject *gate_first(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
  AllocationTally *tally = t_tally;
  if (is_phase(args, nargs, "start") && tally && !tally->collecting && !t_collected) {
    tally->collecting = true;
    t_collected = tally;
  }
  Py_RETURN_NONE;
}

// Last of gc.callbacks: at "stop", the count it stopped goes on.
PyObject *gate_last(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
  if (is_phase(args, nargs, "stop") && t_collected) {
    t_collected->collecting = false;
    t_collected = nullptr;
  }
  Py_RETURN_NONE;
}

PyMethodDef g_gate_defs[] = {
    {"solvarin_count_gate_first",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&gate_first)), METH_FASTCALL,
     nullptr},
    {"solvarin_count_gate_last",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&gate_last)), METH_FASTCALL,
     nullptr},
};
PyObject *g_gate[2];  // the two callbacks (strong references, for the process)

PyObject *gc_callbacks() {  // new reference, null (cleared) when there is none to use
  PyObject *gc = PyImport_ImportModule("gc");
  PyObject *list = gc ? PyObject_GetAttrString(gc, "callbacks") : nullptr;
  Py_XDECREF(gc);
  if (list && !PyList_Check(list)) Py_CLEAR(list);
  if (!list) PyErr_Clear();
  return list;
}

// Takes the gate's callbacks out of `list`.
void remove_gate(PyObject *list) {
  for (Py_ssize_t i = PyList_GET_SIZE(list); i-- > 0;) {
    PyObject *item = PyList_GET_ITEM(list, i);
    if (item == g_gate[0] || item == g_gate[1]) PySequence_DelItem(list, i);
  }
}

// Puts the gate at the two ends of gc.callbacks (while counts run), where it is not already:
// a callback another module added later runs inside the gate, so its work is not counted.
void open_gate() {
  for (int i = 0; i < 2; ++i) {
    if (!g_gate[i]) g_gate[i] = PyCFunction_New(&g_gate_defs[i], nullptr);
    if (!g_gate[i]) return PyErr_Clear();
  }
  PyObject *list = gc_callbacks();
  if (!list) return;
  const Py_ssize_t size = PyList_GET_SIZE(list);
  if (size < 2 || PyList_GET_ITEM(list, 0) != g_gate[0] ||
      PyList_GET_ITEM(list, size - 1) != g_gate[1]) {
    remove_gate(list);
    if (PyList_Insert(list, 0, g_gate[0]) < 0 || PyList_Append(list, g_gate[1]) < 0) PyErr_Clear();
  }
  Py_DECREF(list);
}

void close_gate() {
  if (!g_gate[0]) return;
  if (PyObject *list = gc_callbacks()) {
    remove_gate(list);
    Py_DECREF(list);
  }
  PyErr_Clear();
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

constexpr int kNumpy = -1;  // the layer's "domain" for counting()

void *numpy_malloc(void *ctx, size_t size) {
  const PyDataMemAllocator &inner = static_cast<NumpyLayer *>(ctx)->inner;
  auto pass_on = [&] { return inner.malloc(inner.ctx, size); };
  AllocationTally *tally = counting(kNumpy);
  return tally ? counted_new(tally, kept_size(size), pass_on) : pass_on();
}

void *numpy_calloc(void *ctx, size_t count, size_t size) {
  const PyDataMemAllocator &inner = static_cast<NumpyLayer *>(ctx)->inner;
  auto pass_on = [&] { return inner.calloc(inner.ctx, count, size); };
  AllocationTally *tally = counting(kNumpy);
  if (!tally) return pass_on();
  size_t bytes = 0;
  if (__builtin_mul_overflow(count, size, &bytes)) bytes = std::numeric_limits<size_t>::max();
  return counted_new(tally, kept_size(bytes), pass_on);
}

void *numpy_realloc(void *ctx, void *ptr, size_t size) {
  const PyDataMemAllocator &inner = static_cast<NumpyLayer *>(ctx)->inner;
  auto pass_on = [&] { return inner.realloc(inner.ctx, ptr, size); };
  AllocationTally *tally = counting(kNumpy);
  if (!tally) return pass_on();
  return ptr ? counted_resize(tally, ptr, kept_size(size), pass_on)
             : counted_new(tally, kept_size(size), pass_on);
}

void numpy_free(void *ctx, void *ptr, size_t size) {
  const PyDataMemAllocator &inner = static_cast<NumpyLayer *>(ctx)->inner;
  AllocationTally *tally = counting(kNumpy);
  if (!tally) return inner.free(inner.ctx, ptr, size);
  counted_free(tally, ptr);
  tally->passing_on = true;
  inner.free(inner.ctx, ptr, size);
  tally->passing_on = false;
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
  int (*layers)(int);
  AllocationTally *(*current)();
};

int g_counting = 0;  // the counts running in the process (GIL held)

void begin_counting(AllocationTally *tally) {
  if (!tally->blocks) tally->blocks = new (std::nothrow) HeldBlocks;
  if (!tally->blocks) tally->exceeded = true;  // every allocation of the count fails
  ++g_counting;
  open_gate();
  const unsigned reached = reached_domains();
  for (PyMemAllocatorDomain domain : kDomains) {
    if (!(reached & (1u << domain))) install(domain);
  }
  tally->outer = t_tally;
  t_tally = tally;
}

void end_counting(AllocationTally *tally) {
  t_tally = tally->outer;
  if (t_collected == tally) t_collected = nullptr;
  tally->collecting = false;
  // A domain the hook no longer reaches (a profiler that was on top before the hook, stopped
  // during the count) may have missed some of the body's blocks: the count is refused.
  // The hook goes back at once: under whatever comes next, when the profiler is gone.
  if (const unsigned reached = reached_domains(); reached != kAllDomains) {
    tally->exceeded = true;
    for (PyMemAllocatorDomain domain : kDomains) {
      if (!(reached & (1u << domain))) install(domain);
    }
  }
  if (--g_counting > 0) return;
  close_gate();
  for (PyMemAllocatorDomain domain : kDomains) uninstall(domain);
}

AllocationTally *current_tally() { return t_tally; }

Shared *shared() {
  static Shared *kept = nullptr;  // this module's copy of the shared pointer (GIL held)
  if (kept) return kept;
  if (void *found = py::get_shared_data(kSharedKey)) return kept = static_cast<Shared *>(found);
  kept = new Shared{&begin_counting, &end_counting, &numpy_begin, &numpy_end,
                    &on_top,         &layers_made,  &current_tally};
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

AllocationCount::~AllocationCount() { delete tally_.blocks; }

AllocationCount::Scope::Scope(AllocationTally &tally) : tally_(&tally) {
  Shared *table = shared();
  keeping_error([&] { numpy_before_ = table->numpy_begin(); });
  numpy_set_ = numpy_before_ != nullptr;
  keeping_error([&] { table->begin(&tally); });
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
  return !tally || tally->collecting || charge(tally, bytes);
}

bool allocation_hook_on_top(int domain) {
  return shared()->on_top(domain);
}

int allocation_hook_layers(int domain) {
  return shared()->layers(domain);
}

}  // namespace solvarin::support
