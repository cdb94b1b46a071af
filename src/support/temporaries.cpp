#include "solvarin/support/temporaries.hpp"

#include "solvarin/support/process_alive.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>
#include <mutex>
#include <set>
#include <string_view>
#include <tuple>
#include <utility>

namespace solvarin::support {

namespace {

constexpr std::string_view kMark = ".vqtmp-";
constexpr std::string_view kOlderMark = ".vqres-";  // the result writer's, before this helper
static_assert(kMark.size() == kOlderMark.size());
constexpr size_t kRandom = 6;
constexpr size_t kBootDigits = 8;
constexpr std::string_view kLetters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// The owner part of this process's names: the pid namespace as 32 bits (nsfs's width).
uint32_t pid_namespace() { return static_cast<uint32_t>(own_pid_namespace()); }

// ---- Names -----------------------------------------------------------------------------

// The folder part of a path keeps its slash ("" for a bare name, "/" for the root).
std::string folder_prefix(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string folder_of(const std::string &path) {
  std::string prefix = folder_prefix(path);
  if (prefix.empty()) return ".";
  if (prefix.size() > 1) prefix.pop_back();
  return prefix;
}

// The target's name as its temporaries give it: whole while the rest still fits NAME_MAX.
std::string label_of(const std::string &path) {
  std::string name = path.substr(folder_prefix(path).size());
  // The mark, a pid, a namespace, the boot, two dots, two dashes and the random letters.
  constexpr size_t kRest = kMark.size() + 10 + 10 + kBootDigits + 2 + 2 + kRandom;
  if (name.size() + kRest > NAME_MAX) {
    uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a
    for (unsigned char c : name) hash = (hash ^ c) * 0x100000001b3ull;
    char label[18];
    std::snprintf(label, sizeof label, "~%016llx", static_cast<unsigned long long>(hash));
    name = label;
  }
  return name;
}

// Up to `most` decimal digits at the front of `text`, taken off it; false for none, more, or
// a value beyond `limit`.
bool take_number(std::string_view &text, size_t most, uint64_t limit, uint64_t &value) {
  size_t digits = 0;
  value = 0;
  while (digits < text.size() && digits <= most && text[digits] >= '0' && text[digits] <= '9')
    value = value * 10 + static_cast<uint64_t>(text[digits++] - '0');
  if (digits == 0 || digits > most || value > limit) return false;
  text.remove_prefix(digits);
  return true;
}

// What a temporary's name tells of its writer.
struct NamedOwner {
  pid_t pid = 0;               // 0: not a temporary's name
  bool has_namespace = false;  // false: an older name, the pid alone
  uint32_t pid_namespace = 0;
  std::string_view boot;
};

// "<pid>" or, with `with_namespace`, "<pid>.<namespace>.<boot>" taken off the front of
// `text`; a pid of 0 for text of another form.
NamedOwner take_owner(std::string_view &text, bool with_namespace) {
  NamedOwner found;
  uint64_t pid = 0, ns = 0;
  if (!take_number(text, 10, static_cast<uint64_t>(std::numeric_limits<pid_t>::max()), pid) ||
      pid == 0) {
    return {};
  }
  found.pid = static_cast<pid_t>(pid);
  if (!with_namespace || text.empty() || text[0] != '.') return found;
  text.remove_prefix(1);
  if (!take_number(text, 10, std::numeric_limits<uint32_t>::max(), ns)) return {};
  if (text.size() < 1 + kBootDigits || text[0] != '.') return {};
  found.boot = text.substr(1, kBootDigits);
  for (char c : found.boot) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return {};
  }
  text.remove_prefix(1 + kBootDigits);
  found.has_namespace = true;
  found.pid_namespace = static_cast<uint32_t>(ns);
  return found;
}

NamedOwner owner_named(std::string_view name) {
  if (name.substr(0, kMark.size()) != kMark && name.substr(0, kOlderMark.size()) != kOlderMark)
    return {};
  const bool older_mark = name.substr(0, kMark.size()) != kMark;
  name.remove_prefix(kMark.size());
  const NamedOwner found = take_owner(name, !older_mark);
  if (found.pid == 0) return {};
  // "-<label>-XXXXXX", the label at least one byte.
  if (name.size() < 1 + 1 + 1 + kRandom || name[0] != '-' ||
      name[name.size() - kRandom - 1] != '-') {
    return {};
  }
  for (char c : name.substr(name.size() - kRandom)) {
    if (kLetters.find(c) == std::string_view::npos) return {};
  }
  return found;
}

TemporaryOwner judge(const NamedOwner &owner) {
  if (owner.pid == 0) return TemporaryOwner::none;
  const Liveness liveness = owner.has_namespace
                                ? process_liveness(owner.pid, owner.pid_namespace, owner.boot)
                                : pid_liveness(owner.pid);
  if (liveness == Liveness::unknown) return TemporaryOwner::foreign;
  if (owner.pid == ::getpid()) return TemporaryOwner::this_process;
  return liveness == Liveness::alive ? TemporaryOwner::alive : TemporaryOwner::dead;
}

// ---- The folders this process has cleared ----------------------------------------------

// A folder as its device, inode and birth time name it (the birth where the file system
// keeps one: a folder made again after its removal may get the same inode).
using FolderKey = std::tuple<dev_t, ino_t, int64_t, uint32_t>;

bool folder_key(const std::string &folder, FolderKey &key) {
#if defined(__linux__) && defined(STATX_BTIME)
  struct statx found {};
  if (::statx(AT_FDCWD, folder.c_str(), 0, STATX_INO | STATX_BTIME, &found) == 0) {
    const bool born = (found.stx_mask & STATX_BTIME) != 0;
    key = FolderKey(::makedev(found.stx_dev_major, found.stx_dev_minor),
                    static_cast<ino_t>(found.stx_ino), born ? found.stx_btime.tv_sec : 0,
                    born ? found.stx_btime.tv_nsec : 0);
    return true;
  }
#endif
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return false;
  key = FolderKey(info.st_dev, info.st_ino, 0, 0);
  return true;
}

// The folders one process has cleared. A forked child makes its own (the parent's mutex may
// have been held by a thread that did not come along) and leaves the parent's unused.
struct Swept {
  explicit Swept(pid_t process) : owner(process) {}
  const pid_t owner;
  std::mutex mutex;
  std::set<FolderKey> folders;
};

Swept &swept() {
  static std::atomic<Swept *> current{nullptr};
  const pid_t self = ::getpid();
  Swept *state = current.load(std::memory_order_acquire);
  while (!state || state->owner != self) {
    auto *mine = new Swept(self);  // kept for the process: writers may run at exit
    if (current.compare_exchange_strong(state, mine, std::memory_order_acq_rel)) return *mine;
    delete mine;  // another thread of this process was first: `state` is now its
  }
  return *state;
}

// Whether this process is to clear `folder` now: the first time it writes there.
bool first_write_into(const std::string &folder) {
  FolderKey key;
  if (!folder_key(folder, key)) return true;  // the write will report the folder
  constexpr size_t kMaxFolders = 4096;        // past that, clearing again is cheap
  Swept &state = swept();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.folders.size() >= kMaxFolders) state.folders.clear();
  return state.folders.insert(key).second;
}

// mkstemp's letters, from a source that threads and forked children do not share.
void fill_random(std::string &path) {
  static std::atomic<uint64_t> counter{0};
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  uint64_t x = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 30) ^
               (static_cast<uint64_t>(::syscall(SYS_gettid)) << 20) ^
               (counter.fetch_add(0x9e3779b97f4a7c15ull) + 0x9e3779b97f4a7c15ull);
  // splitmix64's finaliser spreads every bit of the seed over the letters.
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  x ^= x >> 31;
  for (size_t i = path.size() - kRandom; i < path.size(); ++i) {
    path[i] = kLetters[x % kLetters.size()];
    x /= kLetters.size();
  }
}

}  // namespace

bool older_than_foreign_age(const struct stat &info, const struct timespec &now) {
  const auto age = std::chrono::seconds(now.tv_sec - info.st_mtim.tv_sec);
  return age > kForeignTemporaryAge;
}

std::string temporary_owner_tag() {
  return std::to_string(::getpid()) + "." + std::to_string(pid_namespace()) + "." +
         std::string(own_boot_tag());
}

TemporaryOwner temporary_owner(std::string_view name) { return judge(owner_named(name)); }

TemporaryOwner owner_of_tag(std::string_view tag) {
  const NamedOwner owner = take_owner(tag, true);
  return owner.has_namespace && tag.empty() ? judge(owner) : TemporaryOwner::none;
}

void remove_dead_temporaries(const std::string &folder) {
  const int saved = errno;
  DIR *listing = ::opendir(folder.c_str());
  if (!listing) {
    errno = saved;
    return;
  }
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  while (const struct dirent *entry = ::readdir(listing)) {
    const TemporaryOwner owner = temporary_owner(entry->d_name);
    if (owner != TemporaryOwner::dead && owner != TemporaryOwner::foreign) continue;
    struct stat info {};
    if (::fstatat(::dirfd(listing), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(info.st_mode)) {
      continue;
    }
    if (owner == TemporaryOwner::foreign && !older_than_foreign_age(info, now)) continue;
    ::unlinkat(::dirfd(listing), entry->d_name, 0);
  }
  ::closedir(listing);
  errno = saved;
}

namespace {

// A new temporary at `prefix` (a folder's path and its slash, or "" for the current folder),
// named for `target`, after the first-write clearing of `folder`.
int create_temporary(const std::string &prefix, const std::string &folder,
                     const std::string &target, std::string &temporary, mode_t mode) {
  if (first_write_into(folder)) remove_dead_temporaries(folder);
  std::string path = prefix + std::string(kMark) + temporary_owner_tag() + "-" +
                     label_of(target) + "-" + std::string(kRandom, 'X');
  constexpr int kAttempts = 100;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    fill_random(path);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      temporary = std::move(path);
      return fd;
    }
    if (errno != EEXIST) break;
  }
  temporary.clear();
  return -1;
}

}  // namespace

int create_owned_temporary(const std::string &target, std::string &temporary, mode_t mode) {
  return create_temporary(folder_prefix(target), folder_of(target), target, temporary, mode);
}

int create_owned_temporary_in(const std::string &folder, const std::string &target,
                              std::string &temporary, mode_t mode) {
  const std::string named = folder.empty() ? std::string(".") : folder;
  const std::string prefix = named.back() == '/' ? named : named + "/";
  return create_temporary(prefix, named, target, temporary, mode);
}

}  // namespace solvarin::support
