#include "solvarin/support/temporaries.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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
#include <utility>

namespace solvarin::support {

namespace {

constexpr std::string_view kMark = ".vqtmp-";
constexpr std::string_view kOlderMark = ".vqres-";  // the result writer's, before this helper
static_assert(kMark.size() == kOlderMark.size());
constexpr size_t kRandom = 6;
constexpr std::string_view kLetters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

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
  constexpr size_t kRest = kMark.size() + 10 + 2 + kRandom;  // the mark, a pid, two dashes
  if (name.size() + kRest > NAME_MAX) {
    uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a
    for (unsigned char c : name) hash = (hash ^ c) * 0x100000001b3ull;
    char label[18];
    std::snprintf(label, sizeof label, "~%016llx", static_cast<unsigned long long>(hash));
    name = label;
  }
  return name;
}

// The owner named by a temporary's file name, or 0 for any other name.
pid_t owner_of(std::string_view name) {
  if (name.substr(0, kMark.size()) != kMark && name.substr(0, kOlderMark.size()) != kOlderMark)
    return 0;
  name.remove_prefix(kMark.size());
  long long pid = 0;
  size_t digits = 0;
  while (digits < name.size() && digits <= 10 && name[digits] >= '0' && name[digits] <= '9')
    pid = pid * 10 + (name[digits++] - '0');
  if (digits == 0 || digits > 10) return 0;
  name.remove_prefix(digits);
  // "-<label>-XXXXXX", the label at least one byte.
  if (name.size() < 1 + 1 + 1 + kRandom || name[0] != '-' ||
      name[name.size() - kRandom - 1] != '-') {
    return 0;
  }
  for (char c : name.substr(name.size() - kRandom)) {
    if (kLetters.find(c) == std::string_view::npos) return 0;
  }
  return pid > 0 && pid <= std::numeric_limits<pid_t>::max() ? static_cast<pid_t>(pid) : 0;
}

// The folders this process has cleared (by device and inode); a forked child starts anew.
struct Swept {
  std::mutex mutex;
  pid_t owner = 0;
  std::set<std::pair<dev_t, ino_t>> folders;
};

Swept &swept() {
  static auto *state = new Swept();  // kept for the process: writers may run at exit
  return *state;
}

// Whether this process is to clear `folder` now: the first time it writes there.
bool first_write_into(const std::string &folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return true;  // the write will report the folder
  constexpr size_t kMaxFolders = 4096;                   // past that, clearing again is cheap
  Swept &state = swept();
  std::lock_guard<std::mutex> lock(state.mutex);
  const pid_t self = ::getpid();
  if (state.owner != self || state.folders.size() >= kMaxFolders) {
    state.folders.clear();
    state.owner = self;
  }
  return state.folders.emplace(info.st_dev, info.st_ino).second;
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

void remove_dead_temporaries(const std::string &folder) {
  const int saved = errno;
  DIR *listing = ::opendir(folder.c_str());
  if (!listing) {
    errno = saved;
    return;
  }
  const pid_t self = ::getpid();
  while (const struct dirent *entry = ::readdir(listing)) {
    const pid_t owner = owner_of(entry->d_name);
    if (owner == 0 || owner == self) continue;
    if (::kill(owner, 0) == 0 || errno != ESRCH) continue;  // alive (or not ours to probe)
    struct stat info {};
    if (::fstatat(::dirfd(listing), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(info.st_mode)) {
      ::unlinkat(::dirfd(listing), entry->d_name, 0);
    }
  }
  ::closedir(listing);
  errno = saved;
}

int create_owned_temporary(const std::string &target, std::string &temporary, mode_t mode,
                           TemporarySweep sweep) {
  const std::string folder = folder_of(target);
  if (sweep == TemporarySweep::every_write || first_write_into(folder)) {
    remove_dead_temporaries(folder);
  }
  std::string path = folder_prefix(target) + std::string(kMark) + std::to_string(::getpid()) +
                     "-" + label_of(target) + "-" + std::string(kRandom, 'X');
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

}  // namespace solvarin::support
