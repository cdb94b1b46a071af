// What the store's fork asks of the platform, one named function per question.
//
// Layers, and what each asks of whom:
//   - store_fork.cpp, Python's hooks around os.fork() (os.register_at_fork): hold new store
//     work back, wait a bounded time for quiet; the interpreter's GIL orders the counts.
//   - store_fork.cpp, the fork's own step (libc's pthread_atfork): one look, no wait, no
//     allocation; the child's word to its parent through a pipe (POSIX pipe2, poll).
//   - here, SQLite (the process's libsqlite3, found with dlopen(RTLD_NOLOAD)/dlsym): its
//     global mutexes, each taken with a try (sqlite3_mutex_try) and released again.
//   - here, SQLite's VFS: its sleeps (a busy wait for a lock, a WAL read's retry) reported
//     through a copy of the default VFS registered as the default (sqlite3_vfs_register).
//   - here, SQLite's unix VFS: which bytes of a database and of its shared memory file it
//     locks, and what each lock means (the layout below, checked against a live connection
//     by the tests).
//   - here, the kernel's record locks (fcntl F_OFD_GETLK and F_GETLK on a descriptor the store
//     keeps open on each of its files; F_SETLK in a child): whether this process holds a lock
//     on those bytes. Nothing reads a table of the machine (/proc/locks) or of other
//     processes: a query costs what the locks on that one file cost, and the owner it
//     answers is numbered in this process's own pid namespace (support::is_own_lock_owner).
#pragma once

#include <sys/types.h>

namespace solvarin::local::fork::platform {

// SQLite's lock bytes (os_unix.c). The database file: PENDING, RESERVED, then the readers'
// range (SHARED); a write lock on any of them is a writer's or a closing connection's.
constexpr off_t kDbPendingByte = 0x40000000;
constexpr off_t kDbReservedByte = kDbPendingByte + 1;
constexpr off_t kDbSharedFirst = kDbPendingByte + 2;
constexpr off_t kDbSharedSize = 510;
// The shared memory file: the WAL's write, checkpoint and recovery locks (120 to 122, taken
// exclusive only) and its reader marks (123 to 127), then the byte every process using the
// file holds while it has it open.
constexpr off_t kShmTransactionFirst = 120;
constexpr off_t kShmTransactionLast = 127;
constexpr off_t kShmInUse = 128;

// Whether this process holds a lock on some bytes: kMaybe where the kernel's answer cannot
// tell (another process's shared lock on the same bytes met first, or the query failed).
enum class Owned { kNo, kYes, kMaybe };

// Whether this process holds a record lock on [start, start + length) of the file open as
// `fd` that a lock of type `probe` (F_RDLCK: write locks; F_WRLCK: any lock) would conflict
// with. An open file description's query (F_OFD_GETLK) meets this process's POSIX locks too;
// where it meets another process's first, a write lock of that process over the bytes
// excludes ours, and a POSIX query (which skips this process's own) that meets none means
// the bytes are ours alone if anyone's. No allocation, no wait.
Owned own_lock(int fd, short probe, off_t start, off_t length) noexcept;

// The descriptors of this process open on one file: together, their lock lines
// (/proc/self/fdinfo/<fd>, the locks set through each open file description) list every lock
// of this process on the file (closing a descriptor drops them all, so each lock's file
// description is open here). Found by a walk of this process's own descriptors, kept, and
// trusted later only while each is still that file's and one lists the in-use byte (then
// SQLite's own descriptor for the file is among them).
struct OpenDescriptors {
  static constexpr size_t kMax = 16;
  int fds[kMax] = {};
  size_t count = 0;
  bool found = false;  // a complete walk found them
};

// Walks /proc/self/fd (getdents64 into a buffer on the stack: no allocation) for the
// descriptors open on the file (dev, ino). False where the walk fails or finds more than kMax.
// Its cost grows with this process's descriptors: the fork's step walks only where another
// process's shared lock hides whether a reader mark is ours and the kept ones do not tell.
bool find_open_descriptors(dev_t dev, ino_t ino, OpenDescriptors &found) noexcept;

// Whether the lock lines of `open` (descriptors of the file open as `fd`) list a lock of this
// process on [start, start + length). `fresh`: `open` was walked just now, and its lines are
// the whole answer; else kMaybe where they no longer are that file's or lack the in-use byte.
// kMaybe where a line cannot be read. No allocation.
Owned listed_lock(int fd, const OpenDescriptors &open, off_t start, off_t length,
                  bool fresh) noexcept;

// What this process holds on a store file: `work`, a lock that only a transaction (or a
// closing connection) holds; `held`, the lock every open connection of the process holds,
// which a forked child must take again (both true where the kernel cannot tell).
struct FileLocks {
  bool work = false;
  bool held = false;
};

// On a database file: work, a write lock on its lock bytes; held, a lock on its readers'
// range.
FileLocks database_locks(int fd) noexcept;

// On a shared memory file: work, any lock on bytes 120 to 127; held, the in-use byte. A
// reader mark that another process shares (its readers take the same marks as ours) is looked
// up in the lock lines of `open`, walked again where they do not tell (and `open` kept).
FileLocks shared_memory_locks(int fd, OpenDescriptors &open) noexcept;

// Whether no process at all holds a record lock on the file open as `fd` (closing a
// descriptor of the file then drops no lock of this process's).
bool unlocked_by_all(int fd) noexcept;

// A read lock on [start, start + length) taken for this process through `fd` (F_SETLK).
bool take_read_lock(int fd, off_t start, off_t length) noexcept;

// SQLite's global mutexes, from the library the process loaded (Python's sqlite3 uses the
// system's shared one): SQLITE_MUTEX_STATIC_MAIN (2) to SQLITE_MUTEX_STATIC_VFS3 (13).
constexpr int kStaticMutexes = 12;

struct SqliteMutexes {
  int (*attempt)(void *) = nullptr;
  void (*leave)(void *) = nullptr;
  void *mutexes[kStaticMutexes] = {};
  int count = 0;
};

// Found once (none where the library is not loaded or lacks the calls).
SqliteMutexes find_sqlite_mutexes();

// Every mutex of `sqlite` taken into `held` (a try each, so no order can deadlock; `count`
// of them), or none (false).
bool take_sqlite_mutexes(const SqliteMutexes &sqlite, void **held, int &count) noexcept;

// Releases what take_sqlite_mutexes took; `count` becomes 0.
void release_sqlite_mutexes(const SqliteMutexes &sqlite, void **held, int &count) noexcept;

// SQLite sleeps only through its VFS's xSleep: its busy handler between tries for a lock, a
// WAL read between retries. Registers, as the default, a copy of the default VFS whose
// xSleep runs `before()`, the original's sleep, then `after()` (on the sleeping thread, inside
// SQLite, without the GIL), for the connections opened from then on. Once per process; false
// where the library is not loaded or lacks the calls.
bool watch_sqlite_sleeps(void (*before)() noexcept, void (*after)() noexcept);

}  // namespace solvarin::local::fork::platform
