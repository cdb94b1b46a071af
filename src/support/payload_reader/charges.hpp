// The payload reader's budget model in one place: what each object it makes is charged (its
// size as the interpreter or numpy allocates it), what the reader's own working memory is
// charged, and how nesting is counted. Private to the toolkit.
#pragma once

#include <cstdint>

namespace solvarin::support::payload {

// --- memory: the size each object takes as the interpreter allocates it ---------------------

// A garbage-collected object's header.
inline constexpr std::uint64_t kGcHeader = 16;
inline constexpr std::uint64_t kSlot = 8;  // one PyObject * of a tuple, list or stack
inline constexpr std::uint64_t kIntCharge = 32;
inline constexpr std::uint64_t kFloatCharge = 24;
inline constexpr std::uint64_t kComplexCharge = 32;
inline constexpr std::uint64_t kTupleBase = 24 + kGcHeader;
inline constexpr std::uint64_t kListBase = 56 + kGcHeader;
inline constexpr std::uint64_t kDictBase = 48 + kGcHeader;
// A dict's table at its largest for n items (resized to three times its use, two thirds of
// it usable, entries of 24 bytes and their index), and the old table while it is copied.
inline constexpr std::uint64_t kDictItemCharge = 160;
inline constexpr std::uint64_t kSetBase = 200 + kGcHeader;
// A set's table at its largest for n items (resized to four times its use below 50,000,
// filled to three fifths, entries of 16 bytes), the old table while it is copied.
inline constexpr std::uint64_t kSetItemCharge = 160;
inline constexpr std::uint64_t kBytesBase = 33;
inline constexpr std::uint64_t kByteArrayBase = 57 + kGcHeader;
inline constexpr std::uint64_t kTextBase = 80;
// An entry of one of the reader's tables (key hashes, the sparse memo, containers held for
// their key counts, fresh arrays and dtypes, the nesting walk's visited set).
inline constexpr std::uint64_t kTableEntry = 64;
// One entry of the reader's stack or memo: the reference and its nesting.
inline constexpr std::uint64_t kStackEntry = 12;

// numpy: an array object beside its data (its header, shape and strides), a dtype, a scalar.
inline std::uint64_t array_header(std::uint64_t dims) { return 128 + 16 * dims; }
inline constexpr std::uint64_t kDtypeCharge = 1024;
// Each field of a structured dtype numpy builds: its entry in the fields dict, its tuple,
// its name in the names tuple and the lists its description passes through.
inline constexpr std::uint64_t kDtypeFieldCharge = 320;
inline constexpr std::uint64_t kScalarBase = 128;

// --- nesting: counted as pickle's writer recurses over the value -----------------------------

// The C pickler spends one level of the interpreter's recursion limit on a tuple or frozenset
// and two on a list, dict or set (its batching); a call's result (a REDUCE, NEWOBJ or a
// BUILD) one over its arguments and its state. An array of objects costs four levels over
// its items (the array, its state tuple, the list of items), a sub-array dtype three over its
// base, a structured one five over its fields. Past kMostNesting levels a payload is refused:
// pickle.dumps then still writes any value read (GET /get_result at the interpreter's default
// recursion limit of 1,000, with its own frames), the client's copy still makes it, and
// numpy's recursion in C over arrays holding arrays (freeing) and nested dtypes (hashing)
// stays within a few hundred levels.
inline constexpr std::uint32_t kMostNesting = 600;
inline constexpr std::uint32_t kTupleLevels = 1;
inline constexpr std::uint32_t kFrozenSetLevels = 1;
inline constexpr std::uint32_t kListLevels = 2;
inline constexpr std::uint32_t kDictLevels = 2;
inline constexpr std::uint32_t kSetLevels = 2;
inline constexpr std::uint32_t kCallLevels = 1;

// --- work --------------------------------------------------------------------------------------

// A key's hash costs a step for each object it visits (about 4 ns), a visit of the nesting
// walk one step; a comparison of two keys that share a hash kCompareSteps steps for each
// object of the larger (a rich comparison takes 10 to 20 ns), made twice: when the key is
// looked up, and when it is inserted (keys.cpp).
inline constexpr std::uint64_t kCompareSteps = 4;

}  // namespace solvarin::support::payload
