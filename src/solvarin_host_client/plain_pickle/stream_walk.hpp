// The walk over a pickle stream before either unpickler reads it: which reader it needs, how
// deep its containers nest, and the work its keys take to hash and compare, all decided from
// the bytes alone (see walk_stream).
#pragma once

#include "python_hashes.hpp"
#include "sizes.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace solvarin::host::plain_pickle {

// How each pickle opcode's argument is laid out in the stream.
enum class Argument : unsigned char {
  unknown,
  none,
  fixed1,
  fixed2,
  fixed4,
  fixed8,
  line,
  two_lines,
  sized1,
  sized4,
  sized8
};

inline constexpr auto kArguments = [] {
  struct Table {
    Argument of[256] = {};
  } table;
  auto mark = [&](const char *codes, Argument argument) {
    for (const char *c = codes; *c; ++c) table.of[static_cast<unsigned char>(*c)] = argument;
  };
  mark("(012NQRadeo}l]st)u\x81\x85\x86\x87\x88\x89\x8f\x90\x91\x92\x93\x94\x97\x98.b",
       Argument::none);
  mark("Khq\x80\x82", Argument::fixed1);   // BININT1, BINGET, BINPUT, PROTO, EXT1
  mark("M\x83", Argument::fixed2);         // BININT2, EXT2
  mark("Jjr\x84", Argument::fixed4);       // BININT, LONG_BINGET, LONG_BINPUT, EXT4
  mark("G\x95", Argument::fixed8);         // BINFLOAT, FRAME (its opcodes follow inline)
  mark("ILFSVPgp", Argument::line);        // the text opcodes of protocol 0
  mark("ci", Argument::two_lines);         // GLOBAL, INST: module and name
  mark("UC\x8c\x8a", Argument::sized1);    // SHORT_BINSTRING, SHORT_BINBYTES, ..., LONG1
  mark("TBX\x8b", Argument::sized4);       // BINSTRING, BINBYTES, BINUNICODE, LONG4
  mark("\x8d\x8e\x96", Argument::sized8);  // BINUNICODE8, BINBYTES8, BYTEARRAY8
  return table;
}();

// The number an opcode's argument gives: little-endian bytes, or the decimal text of a line,
// saturated. A line pickle never writes (anything but digits before its newline) counts as
// far: the C unpickler reads it as int() does, white space, a sign and underscores allowed,
// and only up to a zero byte, so the walk leaves it to the pure-Python reader, whose memo
// holds any index.
inline std::uint64_t argument_number(const unsigned char *from, size_t width, bool text) {
  std::uint64_t value = 0;
  if (!text) {
    for (size_t i = 0; i < width; ++i) value |= std::uint64_t(from[i]) << (8 * i);
    return value;
  }
  if (width < 2) return kUnbounded;
  for (size_t i = 0; i + 1 < width; ++i) {  // the line without its newline
    if (from[i] < '0' || from[i] > '9') return kUnbounded;
    value = plus(times(value, 10), std::uint64_t(from[i] - '0'));
  }
  return value;
}


// Which reader a pickle stream needs.
enum class Stream {
  plain,      // the C unpickler
  building,   // the pure-Python unpickler
  truncated,  // refused: an argument runs past the end of the stream
  too_deep    // refused: its containers nest deeper than kMaxNesting
};

// What the walk found: the reader the stream needs, and the work that the keys of its
// dictionaries and sets take. `hashing` counts the objects that hashing them visits, the
// arguments handed to calls included (set() and frozenset() hash every item); `colliding`
// the comparisons of keys of one container that share a hash, where the walk knows every
// key's hash (the C unpickler's streams: the counting reader counts its own, see key_work.hpp).
struct Walked {
  Stream stream = Stream::building;
  std::uint64_t hashing = 0;
  std::uint64_t colliding = 0;
  bool top_known = false;  // the hash of the stream's value, when the walk knows it
  std::int64_t top_hash = 0;
};

// The stream followed opcode by opcode over the reader's stack as the stream builds it.
//
// How deep its containers nest: an item that holds others is one level deeper than the
// deepest of them, a call's result as deep as its arguments (none of the allowed globals
// makes anything deeper than what it is handed), a memo GET as deep as what was stored, the
// containers filled after their PUT included. CPython hashes a tuple by recursing over its
// items in C, with no check: a tuple 150,000 deep as a dictionary key or in a set ends the
// process on the C stack, in the standard library's reader as in ours.
//
// What its keys cost. A tuple does not keep its hash: hashing one visits its whole tree,
// each item shared through the memo as often as it is named, so a few hundred bytes of
// tuples sharing tuples make a key whose hash visits 64**6 objects. Each item's tree is
// followed here (a tuple's is one more than its items', a call's result one more than its
// arguments'; a list, dictionary or set has no hash), and every key put into a dictionary or
// set adds its tree to `hashing`, every call the trees of the items its arguments hold. Keys whose hash is fixed by their value (integers, floats, True and
// False, and tuples of them) have it worked out here as CPython does (python_hashes.hpp),
// and the keys of each dictionary or set made in the stream are counted by hash: a key
// that joins k keys of its hash is compared with each of them, k times its tree. A key whose
// hash the walk cannot know but a payload could choose (a call's result, a number in a form
// the walk does not read) and a key put into a container the walk did not see made (one
// from the memo, DUP or a call) send the stream to the counting reader, which counts them
// as they are inserted. Texts and byte strings are hashed with the interpreter's secret key,
// which no payload can aim at.
//
// Only an item that differs from a plain text (deeper than one level, a tree of more than
// itself, or a hash the walk knows or must leave open) is kept in the memo (a GET of
// anything else counts as a text), so that the memo of a stream of many texts costs nothing
// here. A stream too short for an opcode is left to the readers, which report it.
class StreamWalk {
 public:
  explicit StreamWalk(bool know_hashes) : know_hashes_(know_hashes) {}

  // False once the stream nests deeper than kMaxNesting.
  bool step(unsigned char op, const unsigned char *argument, size_t width) {
    switch (op) {
      case '(':
        marks_.push_back(stack_.size());
        return true;
      case ')': {
        Item empty;
        empty.depth = 1;
        empty.kind = Hash::known;
        empty.hash = python_hashes::tuple_hash_finish(python_hashes::tuple_hash_start(), 0);
        return push(empty);
      }
      case ']':
        return push(container(false));
      case '}':
      case 0x8f:  // EMPTY_SET
        return push(container(true));
      case '0':
        pop();
        return true;
      case '1':
        pop_mark();
        return true;
      case '2': {
        if (stack_.size() <= floor()) return true;
        Item copy = stack_.back();
        copy.key = kNoKey;
        copy.counted = false;  // the same object: its keys are counted where the original is
        copy.tally = 0;
        return push(copy);
      }
      case 'a': {
        const Item value = pop();
        return fill(value.depth + 1, 0, value.tree);
      }
      case 'e':
        pop_mark();
        return fill(deepest(popped_) + 1, 0, trees(popped_));
      case 0x90:  // ADDITEMS
        pop_mark();
        add_keys(top_or_null(), popped_, 1);
        return fill(deepest(popped_) + 1, 0, trees(popped_));
      case 'u':
        pop_mark();
        add_keys(top_or_null(), popped_, 2);
        return fill(deepest(popped_) + 1, 0, trees(popped_));
      case 's': {
        const Item value = pop();
        popped_.assign(1, pop());
        popped_.push_back(value);
        add_keys(top_or_null(), popped_, 2);
        return fill(deepest(popped_) + 1, 0, trees(popped_));
      }
      case 't':
        pop_mark();
        return push(tuple_of(popped_));
      case 0x85:
      case 0x86:
      case 0x87:
        pop_items(op - 0x84);
        return push(tuple_of(popped_));
      case 'l': {
        pop_mark();
        Item list = container(false);
        list.depth = deepest(popped_) + 1;
        list.spread = trees(popped_);
        return push(list);
      }
      case 'd': {
        pop_mark();
        Item dict = container(true);
        dict.depth = deepest(popped_) + 1;
        dict.spread = trees(popped_);
        add_keys(&dict, popped_, 2);
        return push(dict);
      }
      case 0x91: {  // FROZENSET: its hash is worked out from its items' (kept), not known here
        pop_mark();
        Item made = container(true);
        add_keys(&made, popped_, 1);
        release(made);
        made.counted = false;
        made.kind = Hash::open;
        made.depth = deepest(popped_) + 1;
        made.spread = trees(popped_);
        return push(made);
      }
      case 'o':  // OBJ: a call of the class and arguments above the mark
        pop_mark();
        return push(call_of(popped_, 1, true));
      case 'i':  // INST: the class named in the stream, the arguments above the mark
        pop_mark();
        return push(call_of(popped_, 0, true));
      case 'R':
      case 0x81:  // NEWOBJ
        pop_items(2);
        return push(call_of(popped_, 0, false));
      case 0x92:  // NEWOBJ_EX
        pop_items(3);
        return push(call_of(popped_, 0, false));
      case 0x93: {  // STACK_GLOBAL
        pop_items(2);
        Item global;
        global.depth = deepest(popped_);
        return push(global);
      }
      case 'Q': {  // BINPERSID
        pop_items(1);
        Item made;
        made.depth = deepest(popped_);
        made.kind = Hash::open;
        return push(made);
      }
      case 'b': {
        const Item state = pop();
        return fill(state.depth, state.tree, state.spread);
      }
      case 'g':
      case 'h':
      case 'j':
        return push(stored(key_of(argument, width, op == 'g')));
      case 'p':
      case 'q':
      case 'r':
        put_seen_ = true;
        store(key_of(argument, width, op == 'p'));
        return true;
      case 0x94:  // MEMOIZE: the next index of the reader's memo, exact while no PUT came
        memoize_seen_ = true;
        store(memo_entries_);
        return true;
      case 0x80:  // PROTO
      case 0x95:  // FRAME
      case 0x98:  // READONLY_BUFFER
      case '.':
        return true;
      default:  // every other opcode pushes one value of its argument
        return push(atom(op, argument, width));
    }
  }

  std::uint64_t hashing() const { return hashing_; }
  std::uint64_t colliding() const { return colliding_; }
  // True when some key must be counted as the reader inserts it.
  bool needs_counting_reader() const { return counting_reader_; }
  // The hash of the item on top, when the walk knows it (for tests).
  bool top_hash(std::int64_t &hash) const {
    if (stack_.empty() || stack_.back().kind != Hash::known) return false;
    hash = stack_.back().hash;
    return true;
  }

 private:
  static constexpr std::uint64_t kNoKey = kUnbounded;
  // What the walk knows of an item's hash: keyed by the interpreter's secret (texts, byte
  // strings; also what has none, containers and globals), worked out here, or open (fixed by
  // a value the walk does not see).
  enum class Hash : unsigned char { secret, known, open };
  struct Item {
    std::uint32_t depth = 0;
    Hash kind = Hash::secret;
    bool counted = false;    // a dictionary or set made here, whose keys the walk counts
    std::uint32_t tally = 0;  // 1 + the index of its keys' counts by hash; 0 for none yet
    std::uint64_t key = kNoKey;  // where the memo holds it
    std::uint64_t tree = 1;      // the objects hashing it visits (one: a list has no hash)
    std::uint64_t spread = 0;    // what hashing each of its items visits (what set() hashes)
    std::uint64_t inner = 0;     // of a tuple: what set() would hash of each of its items
    std::int64_t hash = 0;       // when known
  };
  struct Stored {
    std::uint32_t depth;
    Hash kind;
    std::uint64_t tree, spread, inner;
    std::int64_t hash;
  };

  static Item container(bool counted) {
    Item made;
    made.depth = 1;
    made.counted = counted;
    return made;
  }

  static std::uint32_t deepest(const std::vector<Item> &items) {
    std::uint32_t most = 0;
    for (const Item &item : items) most = std::max(most, item.depth);
    return most;
  }
  static std::uint64_t trees(const std::vector<Item> &items) {
    std::uint64_t sum = 0;
    for (const Item &item : items) sum = plus(sum, item.tree);
    return sum;
  }

  Item tuple_of(const std::vector<Item> &items) {
    Item made;
    made.depth = deepest(items) + 1;
    made.spread = trees(items);
    made.tree = plus(1, made.spread);
    for (const Item &item : items) made.inner = plus(made.inner, item.spread);
    made.kind = Hash::known;
    std::uint64_t acc = python_hashes::tuple_hash_start();
    for (const Item &item : items) {
      if (item.kind == Hash::secret) {
        made.kind = Hash::secret;
        break;
      }
      if (item.kind == Hash::open) made.kind = Hash::open;
      acc = python_hashes::tuple_hash_add(acc, item.hash);
    }
    if (made.kind == Hash::known) made.hash = python_hashes::tuple_hash_finish(acc, items.size());
    return made;
  }

  // A call's result. A call hashes what its arguments hold (set() and frozenset() hash the
  // items of theirs): the arguments are `items` from `first` on above a mark (OBJ's follow
  // the class), else the tuple at `first` + 1 (REDUCE, NEWOBJ and NEWOBJ_EX: callee, arguments
  // and keywords). The result is one level deeper than arguments above a mark, its hash open:
  // complex() and numpy's scalars make numbers of the payload's choosing, and a scalar of
  // objects gives back what it is handed.
  Item call_of(const std::vector<Item> &items, size_t first, bool marked) {
    std::uint64_t hashed = 0, arguments = 0;
    if (marked) {
      for (size_t i = first; i < items.size(); ++i) {
        hashed = plus(hashed, items[i].spread);
        arguments = plus(arguments, items[i].tree);
      }
    } else if (items.size() > first + 1) {
      hashed = items[first + 1].inner;
      arguments = items[first + 1].tree;
    }
    hashing_ = plus(hashing_, hashed);
    Item made;
    made.depth = deepest(items) + (marked ? 1 : 0);
    made.tree = plus(1, arguments);
    made.spread = hashed;
    made.kind = Hash::open;
    return made;
  }

  // The keys among `items` (every `stride`-th from the first) put into `target` (null when
  // the stack has none): each hashed once, and compared with the keys of its hash before it.
  void add_keys(Item *target, const std::vector<Item> &items, size_t stride) {
    for (size_t i = 0; i < items.size(); i += stride) {
      const Item &key = items[i];
      hashing_ = plus(hashing_, key.tree);
      if (key.kind == Hash::secret) continue;
      if (key.kind == Hash::open || !know_hashes_ || !target || !target->counted) {
        counting_reader_ = true;
        continue;
      }
      if (target->tally == 0) target->tally = acquire();
      std::uint32_t &same = tallies_[target->tally - 1][key.hash];
      colliding_ = plus(colliding_, times(same, key.tree));
      ++same;
    }
  }

  std::uint32_t acquire() {
    if (!free_tallies_.empty()) {
      const std::uint32_t index = free_tallies_.back();
      free_tallies_.pop_back();
      return index;
    }
    tallies_.emplace_back();
    return static_cast<std::uint32_t>(tallies_.size());
  }
  void release(Item &item) {
    if (item.tally == 0) return;
    tallies_[item.tally - 1].clear();
    free_tallies_.push_back(item.tally);
    item.tally = 0;
  }

  // One value of `op`'s argument: a number's hash worked out, everything else a text's.
  Item atom(unsigned char op, const unsigned char *argument, size_t width) {
    Item made;
    auto known = [&](std::int64_t hash) {
      made.kind = Hash::known;
      made.hash = hash;
    };
    auto little = [&](size_t n) {
      std::uint64_t value = 0;
      for (size_t i = 0; i < n && i < width; ++i) value |= std::uint64_t(argument[i]) << (8 * i);
      return value;
    };
    switch (op) {
      case 'K':
        known(python_hashes::int_hash(static_cast<std::int64_t>(little(1))));
        break;
      case 'M':
        known(python_hashes::int_hash(static_cast<std::int64_t>(little(2))));
        break;
      case 'J':
        known(python_hashes::int_hash(static_cast<std::int32_t>(static_cast<std::uint32_t>(little(4)))));
        break;
      case 0x8a:  // LONG1, LONG4: the length, then the bytes
      case 0x8b: {
        const size_t prefix = op == 0x8a ? 1 : 4;
        if (width >= prefix) known(python_hashes::long_bytes_hash(argument + prefix, width - prefix));
        break;
      }
      case 'I':
      case 'L':
        text_int(argument, width, op == 'L', made);
        break;
      case 'G': {
        if (width != 8) break;
        std::uint64_t bits = 0;
        for (size_t i = 0; i < 8; ++i) bits = (bits << 8) | argument[i];
        double value = 0;
        std::memcpy(&value, &bits, sizeof value);
        std::int64_t hash = 0;
        if (python_hashes::float_hash(value, hash)) known(hash);
        break;
      }
      case 'F':
        text_float(argument, width, made);
        break;
      case 0x88:  // NEWTRUE
        known(1);
        break;
      case 0x89:  // NEWFALSE
        known(0);
        break;
      default:
        break;
    }
    return made;
  }

  // An integer of protocol 0 ("I" and "L" lines): plain decimal digits with a sign (and the
  // trailing L) are worked out; any other form int() reads stays open.
  static void text_int(const unsigned char *argument, size_t width, bool long_form, Item &made) {
    made.kind = Hash::open;
    if (width < 2) return;
    size_t end = width - 1;  // the newline
    if (long_form && end > 0 && argument[end - 1] == 'L') --end;
    size_t at = 0;
    bool negative = false;
    if (at < end && (argument[at] == '-' || argument[at] == '+')) negative = argument[at++] == '-';
    if (at == end) return;
    std::uint64_t acc = 0;
    for (; at < end; ++at) {
      if (argument[at] < '0' || argument[at] > '9') return;
      acc = static_cast<std::uint64_t>(
          (static_cast<unsigned __int128>(acc) * 10 + (argument[at] - '0')) % python_hashes::kModulus);
    }
    made.kind = Hash::known;
    made.hash = python_hashes::int_hash(acc, negative);
  }

  // A float of protocol 0 ("F" lines) in the decimal form repr writes; any other form stays
  // open.
  static void text_float(const unsigned char *argument, size_t width, Item &made) {
    made.kind = Hash::open;
    if (width < 2) return;
    const char *first = reinterpret_cast<const char *>(argument);
    const char *last = first + width - 1;
    for (const char *c = first; c < last; ++c) {
      if (!((*c >= '0' && *c <= '9') || *c == '.' || *c == 'e' || *c == 'E' || *c == '-' ||
            *c == '+')) {
        return;
      }
    }
    if (first < last && *first == '+') ++first;
    double value = 0;
    const auto [end, error] = std::from_chars(first, last, value);
    std::int64_t hash = 0;
    if (error != std::errc() || end != last || !python_hashes::float_hash(value, hash)) return;
    made.kind = Hash::known;
    made.hash = hash;
  }

  bool push(const Item &item) {
    stack_.push_back(item);
    return item.depth <= kMaxNesting;
  }
  Item pop() {
    if (stack_.size() <= floor()) return Item{};
    Item item = stack_.back();
    stack_.pop_back();
    release(item);
    return item;
  }
  // The top `count` items into popped_, in stream order.
  void pop_items(int count) {
    popped_.clear();
    for (int i = 0; i < count; ++i) popped_.push_back(pop());
    std::reverse(popped_.begin(), popped_.end());
  }
  // The items above the last mark into popped_, in stream order.
  void pop_mark() {
    popped_.clear();
    if (marks_.empty()) return;
    const size_t mark = marks_.back();
    for (size_t i = mark; i < stack_.size(); ++i) {
      release(stack_[i]);
      popped_.push_back(stack_[i]);
    }
    stack_.resize(std::min(mark, stack_.size()));
    marks_.pop_back();
  }
  size_t floor() const { return marks_.empty() ? 0 : marks_.back(); }
  Item *top_or_null() { return stack_.size() <= floor() ? nullptr : &stack_.back(); }
  // The item on top takes in what was added to it, and its memo entry with it.
  bool fill(std::uint32_t depth, std::uint64_t tree, std::uint64_t spread) {
    if (stack_.size() <= floor()) return depth <= kMaxNesting;
    Item &top = stack_.back();
    top.depth = std::max(top.depth, depth);
    top.tree = plus(top.tree, tree);
    top.spread = plus(top.spread, spread);
    if (top.key != kNoKey) keep(top.key, top);
    return top.depth <= kMaxNesting;
  }
  // A memo index as the reader takes it; one of a line that is not plain digits (which the
  // reader reads as int() does) leaves the memo's keys uncertain.
  std::uint64_t key_of(const unsigned char *argument, size_t width, bool text) {
    const std::uint64_t key = argument_number(argument, width, text);
    if (key == kUnbounded) uncertain_ = true;
    return key;
  }
  static bool plain_text(const Item &item) {
    return item.depth <= 1 && item.tree <= 1 && item.spread == 0 && item.inner == 0 &&
           item.kind == Hash::secret;
  }
  void keep(std::uint64_t key, const Item &item) {
    if (plain_text(item)) {
      memo_.erase(key);
      return;
    }
    memo_[key] = Stored{item.depth, item.kind, item.tree, item.spread, item.inner, item.hash};
    deepest_stored_ = std::max(deepest_stored_, item.depth);
    largest_stored_ = std::max({largest_stored_, item.tree, item.spread, item.inner});
  }
  void store(std::uint64_t key) {
    ++memo_entries_;
    if (stack_.size() <= floor()) return;
    Item &top = stack_.back();
    top.key = key;
    keep(key, top);
  }
  // What a GET gives: where the keys are uncertain (a PUT index written as no pickler writes
  // it, PUT and MEMOIZE in one stream), as deep and as large as the largest item stored, its
  // hash open.
  Item stored(std::uint64_t key) const {
    Item item;
    item.depth = 1;
    if (uncertain_ || (put_seen_ && memoize_seen_)) {
      item.depth = std::max<std::uint32_t>(deepest_stored_, 1);
      item.tree = std::max<std::uint64_t>(largest_stored_, 1);
      item.spread = item.inner = largest_stored_;
      item.kind = Hash::open;
      return item;
    }
    auto found = memo_.find(key);
    if (found == memo_.end()) return item;
    item.depth = std::max<std::uint32_t>(found->second.depth, 1);
    item.kind = found->second.kind;
    item.tree = found->second.tree;
    item.spread = found->second.spread;
    item.inner = found->second.inner;
    item.hash = found->second.hash;
    return item;
  }

  const bool know_hashes_;
  std::vector<Item> stack_;
  std::vector<size_t> marks_;
  std::vector<Item> popped_;
  std::unordered_map<std::uint64_t, Stored> memo_;
  std::vector<std::unordered_map<std::int64_t, std::uint32_t>> tallies_;
  std::vector<std::uint32_t> free_tallies_;
  std::uint64_t memo_entries_ = 0;
  std::uint32_t deepest_stored_ = 0;
  std::uint64_t largest_stored_ = 0;
  std::uint64_t hashing_ = 0, colliding_ = 0;
  bool put_seen_ = false, memoize_seen_ = false, uncertain_ = false, counting_reader_ = false;
};

// How the pickle stream must be read. By the pure-Python reader when it holds a BUILD
// opcode, or cannot be walked to its STOP (that reader then reports what is wrong with it),
// or a memo index (PUT, LONG_BINPUT) or a FRAME length exceeds the payload's length (a PUT
// index written other than as plain digits counts as far, see argument_number): the C
// unpickler grows its memo to twice the highest index, eight bytes a slot, all written (a
// few bytes naming index 2**29 would take 8 GiB); the pure-Python reader's memo is a
// dictionary, and no pickler numbers its memo past the stream's length. By the pure-Python
// reader too when a key must be counted as it is inserted (see StreamWalk). Not at all when
// a sized argument (bytes, text, a long integer) declares more bytes than the stream has
// left: both readers allocate a byte array of the declared length before they read into it.
// `know_hashes`: the walk's hashes are the interpreter's (python_hashes.hpp).
inline Walked walk_stream(const unsigned char *data, size_t size, bool know_hashes) {
  size_t at = 0;
  bool truncated = false;
  auto sized = [&](size_t width) {
    if (size - at < width) return false;
    std::uint64_t length = 0;
    for (size_t i = 0; i < width; ++i) length |= std::uint64_t(data[at + i]) << (8 * i);
    at += width;
    if (length > size - at) {
      truncated = true;
      return false;
    }
    at += static_cast<size_t>(length);
    return true;
  };
  auto line = [&] {
    const void *end = std::memchr(data + at, '\n', size - at);
    if (!end) return false;
    at = static_cast<size_t>(static_cast<const unsigned char *>(end) - data) + 1;
    return true;
  };
  auto fixed = [&](size_t width) {
    if (size - at < width) return false;
    at += width;
    return true;
  };
  bool build = false;
  StreamWalk walk(know_hashes);
  Walked walked;
  auto done = [&](Stream stream) {
    walked.stream = stream;
    walked.hashing = walk.hashing();
    walked.colliding = walk.colliding();
    walked.top_known = walk.top_hash(walked.top_hash);
    return walked;
  };
  while (at < size) {
    const unsigned char op = data[at++];
    if (op == 'b') build = true;
    if (op == '.') {
      return done(build || walk.needs_counting_reader() ? Stream::building : Stream::plain);
    }
    const size_t start = at;
    bool read = true;
    switch (kArguments.of[op]) {
      case Argument::unknown:
        return done(Stream::building);
      case Argument::none:
        break;
      case Argument::fixed1:
        read = fixed(1);
        break;
      case Argument::fixed2:
        read = fixed(2);
        break;
      case Argument::fixed4:
        read = fixed(4);
        break;
      case Argument::fixed8:
        read = fixed(8);
        break;
      case Argument::line:
        read = line();
        break;
      case Argument::two_lines:
        read = line() && line();
        break;
      case Argument::sized1:
        read = sized(1);
        break;
      case Argument::sized4:
        read = sized(4);
        break;
      case Argument::sized8:
        read = sized(8);
        break;
    }
    if (!read) return done(truncated ? Stream::truncated : Stream::building);
    if (!walk.step(op, data + start, at - start)) return done(Stream::too_deep);
    if ((op == 'r' || op == 'p' || op == 0x95) &&
        argument_number(data + start, at - start, op == 'p') > size) {
      build = true;
    }
  }
  return done(Stream::building);
}

}  // namespace solvarin::host::plain_pickle
