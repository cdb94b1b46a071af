// The payload reader's budget model in one place: what each object it makes is charged (its
// size as the interpreter or numpy allocates it), what the reader's own working memory is
// charged, and how nesting is counted. Private to the toolkit.
#pragma once

#include <cstdint>
#include <limits>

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
// A dtype numpy builds inside another from a text (a field's, a sub-array's base): its
// descriptor, about a hundred bytes, and a sub-array's description and shape.
inline constexpr std::uint64_t kInnerDtypeCharge = 160;
inline constexpr std::uint64_t kScalarBase = 128;

// --- what each object the reader makes is charged ---------------------------------------------

// Products and sums of sizes read from a payload saturate at kUnbounded, which no budget
// admits: a size that would wrap around is taken as too large, never as a small one.
inline constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();

inline std::uint64_t times(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? kUnbounded : product;
}

inline std::uint64_t plus(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? kUnbounded : sum;
}

// An integer outside the interpreter's cached small ones (-5 to 256, which cost nothing).
inline constexpr bool int_is_charged(long long value) { return value < -5 || value > 256; }
inline constexpr std::uint64_t charge_of_int() { return kIntCharge; }
// An integer of more than 8 bytes (LONG1, LONG4): its digits, and the bytes they come from.
inline std::uint64_t charge_of_long(std::uint64_t bytes) { return plus(kIntCharge, times(bytes, 2)); }
// An integer parsed from `digits` characters of text (INT, LONG).
inline std::uint64_t charge_of_int_text(std::uint64_t digits) { return plus(kIntCharge, digits); }
inline constexpr std::uint64_t charge_of_float() { return kFloatCharge; }
inline constexpr std::uint64_t charge_of_complex() { return kComplexCharge; }
// A text of `length` ASCII bytes: one byte a character.
inline constexpr std::uint64_t charge_of_ascii_text(std::uint64_t length) { return kTextBase + length; }
// A text decoded from `length` bytes of another kind: at most four bytes a character.
inline std::uint64_t charge_of_text(std::uint64_t length) { return plus(kTextBase, times(length, 4)); }
inline std::uint64_t charge_of_bytes(std::uint64_t length) { return plus(kBytesBase, length); }
inline std::uint64_t charge_of_bytearray(std::uint64_t length) { return plus(kByteArrayBase, length); }
// bytearray(text, "latin-1"): the byte string encoded from the text, and the array of it.
inline std::uint64_t charge_of_bytearray_of_text(std::uint64_t characters) {
  return plus(times(kByteArrayBase, 2), times(characters, 2));
}
inline constexpr std::uint64_t charge_of_tuple(std::uint64_t items) { return kTupleBase + kSlot * items; }
inline constexpr std::uint64_t charge_of_list(std::uint64_t items) { return kListBase + kSlot * items; }
// Items appended to a list: its slots, and the batch's while it moves.
inline std::uint64_t charge_of_appended(std::uint64_t items) { return times(items, kSlot * 2); }
// An empty dict or set; the items inserted into one are charged apart.
inline constexpr std::uint64_t charge_of_dict() { return kDictBase; }
inline constexpr std::uint64_t charge_of_set() { return kSetBase; }
inline std::uint64_t charge_of_dict_items(std::uint64_t items) { return times(items, kDictItemCharge); }
inline std::uint64_t charge_of_set_items(std::uint64_t items) { return times(items, kSetItemCharge); }
// A dict or set holding `items` (a copy the reader makes, a set it checks names with).
inline std::uint64_t charge_of_dict_with(std::uint64_t items) { return plus(kDictBase, charge_of_dict_items(items)); }
inline std::uint64_t charge_of_set_with(std::uint64_t items) { return plus(kSetBase, charge_of_set_items(items)); }
// An item of set(x) made by iterating over x (an integer of a byte string, a character of a
// text, an item of an array), and its slot in the set.
inline constexpr std::uint64_t charge_of_iterated_item() { return kSetItemCharge + kIntCharge * 2; }

// numpy's objects. A dtype made from `characters` of text (the text while numpy parses it;
// its fields are charged once numpy built them), or from another description.
inline std::uint64_t charge_of_dtype_text(std::uint64_t characters) { return plus(kDtypeCharge, times(2, characters)); }
inline constexpr std::uint64_t charge_of_dtype() { return kDtypeCharge; }
inline std::uint64_t charge_of_dtype_fields(std::uint64_t fields) { return times(fields, kDtypeFieldCharge); }
// A dtype numpy built inside one made from a text, a sub-array's of `dims` dimensions.
inline constexpr std::uint64_t charge_of_inner_dtype(std::uint64_t dims) {
  return kInnerDtypeCharge + (dims ? charge_of_tuple(dims) : 0);
}
// A scalar of an item of `item_bytes`: the item, and the bytes it is made from.
inline std::uint64_t charge_of_scalar(std::uint64_t item_bytes) { return plus(kScalarBase, times(item_bytes, 2)); }
// An array of `dims` dimensions holding `elements` items, each charged `item` (what numpy
// builds for it), or its `rows` (the most cells of a prefix of its shape), whichever is more.
inline std::uint64_t charge_of_array(std::uint64_t dims, std::uint64_t elements, std::uint64_t item,
                                     std::uint64_t rows) {
  const std::uint64_t items = times(elements, item);
  return plus(array_header(dims), rows > items ? rows : items);
}
// What an array of objects holds while the reader sets its items, beside them.
inline constexpr std::uint64_t charge_of_object_filling() { return 64; }

// --- what the reader's own working memory is charged ---------------------------------------

// An entry of one of its tables (key hashes, the sparse memo, containers held for their key
// counts, fresh arrays and dtypes, the nesting walk's visited set).
inline constexpr std::uint64_t charge_of_table_entry() { return kTableEntry; }
// Stack, marks or memo grown to `capacity` entries of `entry_bytes` (the old ones are held
// while they move, and released after).
inline std::uint64_t charge_of_growth(std::uint64_t capacity, std::uint64_t entry_bytes) {
  return times(capacity, entry_bytes);
}
// A list of `items` the nesting walk keeps of an object's children.
inline std::uint64_t charge_of_kept_list(std::uint64_t items) { return plus(kListBase, times(items, kSlot)); }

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
// object of the larger (for each pair of their objects where a frozenset is among them; a
// rich comparison takes 10 to 20 ns), made twice: when the key is looked up, and when it is
// inserted (keys.cpp).
inline constexpr std::uint64_t kCompareSteps = 4;
// A key of `steps` objects compared with the `others` of its container that share its hash
// (how many, or for a key that holds a frozenset the objects they hold in all; and the two
// integers that may share it).
inline std::uint64_t work_of_comparisons(std::uint64_t others, std::uint64_t steps) {
  return times(times(others + 2, steps), 2 * kCompareSteps);
}

}  // namespace solvarin::support::payload
