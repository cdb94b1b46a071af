// The store's platform questions (store_locks.hpp): the kernel's record locks and SQLite's
// global mutexes.
#include "store_locks.hpp"

#include <solvarin/support/process_alive.hpp>

#include <sqlite3.h>  // the VFS's layout only: the calls are the loaded library's, by dlsym
#include <sys/syscall.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace solvarin::local::fork::platform {

namespace {

struct flock query(short type, off_t start, off_t length) noexcept {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  lock.l_pid = 0;  // F_OFD_GETLK asks for 0
  return lock;
}

// `command` (F_GETLK or F_OFD_GETLK) for `lock`, retried on EINTR.
bool ask(int fd, int command, struct flock &lock) noexcept {
  int result;
  while ((result = ::fcntl(fd, command, &lock)) != 0 && errno == EINTR) {
  }
  return result == 0;
}

// Whether the lock the kernel answered spans [start, start + length) whole.
bool covers(const struct flock &lock, off_t start, off_t length) noexcept {
  return lock.l_start <= start && (lock.l_len == 0 || lock.l_start + lock.l_len >= start + length);
}

bool counts(Owned owned) noexcept { return owned != Owned::kNo; }

// A number of `text`; false where it is empty, has another character or overflows.
bool parse_number(std::string_view text, unsigned long long &value) noexcept {
  if (text.empty()) return false;
  unsigned long long result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const unsigned digit = static_cast<unsigned>(c - '0');
    if (result > (~0ull - digit) / 10) return false;
    result = result * 10 + digit;
  }
  value = result;
  return true;
}

enum class Line { kOther, kCovers, kUnreadable };

// One lock line of fdinfo ("lock:\t1: POSIX  ADVISORY  READ 4242 fe:00:1234567 120 120"):
// kCovers for a POSIX lock on bytes that meet [start, start + length). The pid field is
// /proc's numbering and not read: fdinfo lists only the calling process's own locks.
Line judge_line(std::string_view line, off_t start, off_t length) noexcept {
  constexpr std::string_view kPrefix = "lock:";
  if (line.substr(0, kPrefix.size()) != kPrefix) return Line::kOther;
  std::string_view fields[8];
  int count = 0;
  size_t at = kPrefix.size();
  while (count < 8) {
    const size_t first = line.find_first_not_of(" \t", at);
    if (first == std::string_view::npos) break;
    size_t last = line.find_first_of(" \t", first);
    if (last == std::string_view::npos) last = line.size();
    fields[count++] = line.substr(first, last - first);
    at = last;
  }
  if (count < 8) return Line::kUnreadable;
  if (fields[1] != "POSIX") return Line::kOther;
  unsigned long long first = 0, last = 0;
  if (!parse_number(fields[6], first)) return Line::kUnreadable;
  if (fields[7] == "EOF") {
    last = ~0ull;
  } else if (!parse_number(fields[7], last)) {
    return Line::kUnreadable;
  }
  const auto low = static_cast<unsigned long long>(start);
  const auto high = low + static_cast<unsigned long long>(length) - 1;
  return first <= high && last >= low ? Line::kCovers : Line::kOther;
}

// Whether the lock lines of descriptor `fd` list a lock on [start, start + length), read
// through a buffer on the stack.
Owned listed_on(int fd, off_t start, off_t length) noexcept {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
  const int info = ::open(path, O_RDONLY | O_CLOEXEC);
  if (info < 0) return Owned::kMaybe;
  char buffer[8192];
  size_t filled = 0;
  while (filled < sizeof buffer) {
    const ssize_t got = ::read(info, buffer + filled, sizeof buffer - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got < 0) filled = sizeof buffer;  // unreadable
      break;
    }
    filled += static_cast<size_t>(got);
  }
  ::close(info);  // a /proc file: no lock of ours on it
  if (filled == sizeof buffer) return Owned::kMaybe;  // unreadable, or past the buffer
  Owned owned = Owned::kNo;
  std::string_view text(buffer, filled);
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    switch (judge_line(line, start, length)) {
      case Line::kCovers: owned = Owned::kYes; break;
      case Line::kUnreadable: return Owned::kMaybe;
      case Line::kOther: break;
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return owned;
}

constexpr int kFirstStaticMutex = 2;
constexpr int kLastStaticMutex = 13;
static_assert(kLastStaticMutex - kFirstStaticMutex + 1 == kStaticMutexes);

}  // namespace

Owned own_lock(int fd, short probe, off_t start, off_t length) noexcept {
  struct flock met = query(probe, start, length);
  if (!ask(fd, F_OFD_GETLK, met)) return Owned::kMaybe;
  if (met.l_type == F_UNLCK) return Owned::kNo;
  if (support::is_own_lock_owner(met.l_pid)) return Owned::kYes;
  // Another process's lock came first: its write lock over all of the bytes leaves no room
  // for one of ours.
  if (met.l_type == F_WRLCK && covers(met, start, length)) return Owned::kNo;
  struct flock others = query(probe, start, length);
  if (!ask(fd, F_GETLK, others)) return Owned::kMaybe;
  if (others.l_type != F_UNLCK) return Owned::kMaybe;
  // No other process's lock now: what the first query meets now is ours (or a newcomer's,
  // counted as ours: the safe side).
  struct flock again = query(probe, start, length);
  if (!ask(fd, F_OFD_GETLK, again)) return Owned::kMaybe;
  return again.l_type == F_UNLCK ? Owned::kNo : Owned::kYes;
}

FileLocks database_locks(int fd) noexcept {
  FileLocks found;
  const off_t all = kDbSharedFirst + kDbSharedSize - kDbPendingByte;
  switch (own_lock(fd, F_RDLCK, kDbPendingByte, all)) {
    case Owned::kNo: break;
    case Owned::kYes: found.work = true; break;
    case Owned::kMaybe:  // each of SQLite's locks alone: only one process holds each
      found.work = counts(own_lock(fd, F_RDLCK, kDbPendingByte, 1)) ||
                   counts(own_lock(fd, F_RDLCK, kDbReservedByte, 1)) ||
                   counts(own_lock(fd, F_RDLCK, kDbSharedFirst, kDbSharedSize));
      break;
  }
  found.held = found.work || counts(own_lock(fd, F_WRLCK, kDbSharedFirst, kDbSharedSize));
  return found;
}

bool find_open_descriptors(dev_t dev, ino_t ino, OpenDescriptors &found) noexcept {
  found = OpenDescriptors();
  const int folder = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return false;
  alignas(8) char buffer[8192];
  bool complete = true;
  while (complete) {
    const long got = ::syscall(SYS_getdents64, folder, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      complete = got == 0;
      break;
    }
    for (long at = 0; at < got;) {
      struct Entry {
        uint64_t inode;
        int64_t offset;
        unsigned short length;
        unsigned char type;
        char name[1];
      };
      const auto *entry = reinterpret_cast<const Entry *>(buffer + at);
      at += entry->length;
      unsigned long long number = 0;
      if (!parse_number(entry->name, number) || number > (1u << 30)) continue;
      const int fd = static_cast<int>(number);
      struct stat info {};
      if (fd == folder || ::fstat(fd, &info) != 0) continue;
      if (info.st_dev != dev || info.st_ino != ino) continue;
      if (found.count == OpenDescriptors::kMax) {
        complete = false;
        break;
      }
      found.fds[found.count++] = fd;
    }
  }
  ::close(folder);  // a /proc folder: no lock of ours on it
  found.found = complete;
  return complete;
}

Owned listed_lock(int fd, const OpenDescriptors &open, off_t start, off_t length,
                  bool fresh) noexcept {
  if (!open.found) return Owned::kMaybe;
  struct stat file {};
  if (::fstat(fd, &file) != 0) return Owned::kMaybe;
  Owned in_use = Owned::kNo, asked = Owned::kNo;
  for (size_t i = 0; i < open.count; ++i) {
    struct stat info {};
    if (::fstat(open.fds[i], &info) != 0 || info.st_dev != file.st_dev ||
        info.st_ino != file.st_ino) {
      return Owned::kMaybe;  // no longer the file's
    }
    const Owned mark = listed_on(open.fds[i], kShmInUse, 1);
    const Owned lock = listed_on(open.fds[i], start, length);
    if (mark == Owned::kMaybe || lock == Owned::kMaybe) return Owned::kMaybe;
    if (mark == Owned::kYes) in_use = Owned::kYes;
    if (lock == Owned::kYes) asked = Owned::kYes;
  }
  // Kept from an earlier walk, lines without the in-use byte may miss a descriptor SQLite
  // opened since.
  return fresh || in_use == Owned::kYes ? asked : Owned::kMaybe;
}

// A reader mark `at` that the kernel's queries could not tell: the lock lines of this
// process's descriptors on the file, those kept first, else walked now.
Owned reader_mark(int fd, OpenDescriptors &open, off_t at) noexcept {
  const Owned kept = listed_lock(fd, open, at, 1, false);
  if (kept != Owned::kMaybe) return kept;
  struct stat file {};
  if (::fstat(fd, &file) != 0 || !find_open_descriptors(file.st_dev, file.st_ino, open)) {
    return Owned::kMaybe;
  }
  return listed_lock(fd, open, at, 1, true);
}

FileLocks shared_memory_locks(int fd, OpenDescriptors &open) noexcept {
  FileLocks found;
  const off_t count = kShmTransactionLast - kShmTransactionFirst + 1;
  switch (own_lock(fd, F_WRLCK, kShmTransactionFirst, count)) {
    case Owned::kNo: break;
    case Owned::kYes: found.work = true; break;
    case Owned::kMaybe:
      for (off_t at = kShmTransactionFirst; at <= kShmTransactionLast && !found.work; ++at) {
        Owned mark = own_lock(fd, F_WRLCK, at, 1);
        if (mark == Owned::kMaybe) mark = reader_mark(fd, open, at);
        found.work = counts(mark);
      }
      break;
  }
  found.held = found.work || counts(own_lock(fd, F_WRLCK, kShmInUse, 1));
  return found;
}

bool unlocked_by_all(int fd) noexcept {
  struct flock met = query(F_WRLCK, 0, 0);
  return ask(fd, F_OFD_GETLK, met) && met.l_type == F_UNLCK;
}

bool take_read_lock(int fd, off_t start, off_t length) noexcept {
  struct flock lock = query(F_RDLCK, start, length);
  int result;
  while ((result = ::fcntl(fd, F_SETLK, &lock)) != 0 && errno == EINTR) {
  }
  return result == 0;
}

SqliteMutexes find_sqlite_mutexes() {
  SqliteMutexes found;
  void *library = ::dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_NOLOAD);
  if (!library) return found;
  auto alloc = reinterpret_cast<void *(*)(int)>(::dlsym(library, "sqlite3_mutex_alloc"));
  found.attempt = reinterpret_cast<int (*)(void *)>(::dlsym(library, "sqlite3_mutex_try"));
  found.leave = reinterpret_cast<void (*)(void *)>(::dlsym(library, "sqlite3_mutex_leave"));
  if (alloc && found.attempt && found.leave) {
    for (int id = kFirstStaticMutex; id <= kLastStaticMutex; ++id) {
      if (void *mutex = alloc(id)) found.mutexes[found.count++] = mutex;
    }
  } else {
    found = SqliteMutexes();
  }
  ::dlclose(library);  // the process keeps it loaded: NOLOAD took only a reference
  return found;
}

bool take_sqlite_mutexes(const SqliteMutexes &sqlite, void **held, int &count) noexcept {
  for (int i = 0; i < sqlite.count; ++i) {
    if (sqlite.attempt(sqlite.mutexes[i]) != 0) {
      release_sqlite_mutexes(sqlite, held, count);
      return false;
    }
    held[count++] = sqlite.mutexes[i];
  }
  return true;
}

void release_sqlite_mutexes(const SqliteMutexes &sqlite, void **held, int &count) noexcept {
  while (count > 0) sqlite.leave(held[--count]);
}

namespace {

// The default VFS as found, its copy that reports sleeps, and what it reports to; written
// once, before the copy is registered, and kept for the process.
sqlite3_vfs *original_vfs = nullptr;
sqlite3_vfs watching_vfs;
void (*sleep_begins)() noexcept = nullptr;
void (*sleep_ends)() noexcept = nullptr;

int watched_sleep(sqlite3_vfs *, int micros) {
  sleep_begins();
  const int slept = original_vfs->xSleep(original_vfs, micros);
  sleep_ends();
  return slept;
}

}  // namespace

bool watch_sqlite_sleeps(void (*before)() noexcept, void (*after)() noexcept) {
  if (original_vfs) return true;
  void *library = ::dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_NOLOAD);
  if (!library) return false;
  auto find =
      reinterpret_cast<sqlite3_vfs *(*)(const char *)>(::dlsym(library, "sqlite3_vfs_find"));
  auto enrol =
      reinterpret_cast<int (*)(sqlite3_vfs *, int)>(::dlsym(library, "sqlite3_vfs_register"));
  sqlite3_vfs *found = find ? find(nullptr) : nullptr;
  bool watching = false;
  if (enrol && found && found->xSleep) {
    watching_vfs = *found;
    watching_vfs.zName = "solvarin-sleeps";
    watching_vfs.pNext = nullptr;
    watching_vfs.xSleep = &watched_sleep;
    sleep_begins = before;
    sleep_ends = after;
    original_vfs = found;
    watching = enrol(&watching_vfs, 1) == 0;
    if (!watching) original_vfs = nullptr;
  }
  ::dlclose(library);  // the process keeps it loaded: NOLOAD took only a reference
  return watching;
}

}  // namespace solvarin::local::fork::platform
