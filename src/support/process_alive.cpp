// Process identities read from /proc (Linux).
#include "solvarin/support/process_alive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace solvarin::support {

namespace {

// The first bytes (up to 4 KiB) of a small /proc file; empty when it cannot be read, with
// the error in `failure` (0 for a file that reads empty).
std::string read_small(const char *path, int &failure) {
  failure = 0;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    failure = errno;
    return {};
  }
  char buffer[4096];
  ssize_t got;
  do {
    got = ::read(fd, buffer, sizeof buffer);
  } while (got < 0 && errno == EINTR);
  if (got < 0) failure = errno;
  ::close(fd);
  return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : std::string();
}

std::string read_small(const char *path) {
  int failure = 0;
  return read_small(path, failure);
}

struct StatFields {
  char state = 0;
  uint64_t start = 0;
};

// State (field 3) and start time (field 22) of /proc/<pid>/stat; false when it cannot be
// read, with the read's error in `failure` (0 for a text that does not parse). The command
// name (field 2) may hold blanks and parentheses: fields are counted after its last ")".
bool stat_fields(const std::string &pid, StatFields &fields, int &failure) {
  const std::string text = read_small(("/proc/" + pid + "/stat").c_str(), failure);
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  size_t at = close + 1;
  for (int field = 3; field <= 22; ++field) {
    while (at < text.size() && text[at] == ' ') ++at;
    const size_t end = text.find(' ', at);
    const std::string value = text.substr(at, end == std::string::npos ? end : end - at);
    if (value.empty()) return false;
    if (field == 3) fields.state = value[0];
    if (field == 22) {
      uint64_t start = 0;
      for (char c : value) {
        if (c < '0' || c > '9' || start > (UINT64_MAX - 9) / 10) return false;
        start = start * 10 + static_cast<uint64_t>(c - '0');
      }
      fields.start = start;
    }
    if (end == std::string::npos && field < 22) return false;
    at = end;
  }
  return true;
}

// Whether /proc numbers processes as this process's pid namespace does: it is mounted and
// names this process by its own pid (a /proc of another namespace would name others by it).
bool proc_is_ours() {
  char link[32];
  const ssize_t size = ::readlink("/proc/self", link, sizeof link - 1);
  if (size <= 0) return false;
  link[size] = '\0';
  return std::string_view(link, static_cast<size_t>(size)) == std::to_string(::getpid());
}

std::string read_boot_id() {
  std::string text = read_small("/proc/sys/kernel/random/boot_id");
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The boot id and its tag, made once per process (one kernel runs it).
struct Boot {
  std::string id;
  char tag[9];
};

const Boot &boot_state() {
  // A pointer swapped in whole, not a guarded static: a fork while another thread reads the
  // file leaves no lock held in the child, which reads it again.
  static std::atomic<const Boot *> known{nullptr};
  const Boot *found = known.load(std::memory_order_acquire);
  if (found) return *found;
  auto *mine = new Boot{read_boot_id(), {}};  // kept for the process
  const std::string tag = boot_tag(mine->id);
  std::memcpy(mine->tag, tag.c_str(), sizeof mine->tag);
  if (known.compare_exchange_strong(found, mine, std::memory_order_acq_rel)) return *mine;
  delete mine;  // another thread was first: `found` is now its
  return *found;
}

uint64_t read_pid_namespace() {
  struct stat info {};
  if (::stat("/proc/self/ns/pid", &info) != 0) return 0;
  return static_cast<uint64_t>(info.st_ino);
}

}  // namespace

uint64_t own_pid_namespace() {
  // The pid and the namespace in one word: no lock (a fork may leave one held), and a forked
  // child, whose pid differs, reads its own. nsfs numbers its inodes with 32 bits; a number
  // past them would not fit the word and is read every time.
  static std::atomic<uint64_t> known{0};
  const uint64_t self = static_cast<uint32_t>(::getpid());
  const uint64_t seen = known.load(std::memory_order_relaxed);
  if (seen >> 32 == self) return static_cast<uint32_t>(seen);
  const uint64_t pid_namespace = read_pid_namespace();
  if (pid_namespace <= UINT32_MAX) known.store(self << 32 | pid_namespace, std::memory_order_relaxed);
  return pid_namespace;
}

const std::string &own_boot() { return boot_state().id; }

std::string boot_tag(std::string_view boot) {
  uint32_t hash = 0;
  if (!boot.empty()) {
    hash = 0x811c9dc5u;
    for (unsigned char c : boot) hash = (hash ^ c) * 0x01000193u;
  }
  char tag[9];
  std::snprintf(tag, sizeof tag, "%08x", hash);
  return tag;
}

std::string_view own_boot_tag() { return std::string_view(boot_state().tag, 8); }

ProcessIdentity this_process() {
  ProcessIdentity self;
  self.pid = ::getpid();
  self.boot = own_boot();
  self.pid_namespace = own_pid_namespace();
  StatFields fields;
  int failure = 0;
  // /proc/self, not /proc/<pid>: a /proc mounted for another pid namespace (a child forked
  // into a new one) numbers this process otherwise.
  if (stat_fields("self", fields, failure)) self.start = fields.start;
  return self;
}

bool is_complete(const ProcessIdentity &identity) {
  return identity.pid > 0 && identity.start != 0 && !identity.boot.empty() &&
         identity.pid_namespace != 0;
}

bool same_process(const ProcessIdentity &a, const ProcessIdentity &b) {
  return a.pid == b.pid && a.start == b.start && a.boot == b.boot &&
         a.pid_namespace == b.pid_namespace && is_complete(a);
}

Liveness process_liveness(const ProcessIdentity &owner, int *unreadable) {
  if (unreadable) *unreadable = 0;
  if (owner.pid <= 0 || owner.boot.empty() || owner.pid_namespace == 0 || owner.start == 0) {
    return Liveness::unknown;
  }
  const std::string &boot = own_boot();
  const uint64_t pid_namespace = own_pid_namespace();
  if (boot.empty() || pid_namespace == 0) return Liveness::unknown;
  if (owner.boot != boot || owner.pid_namespace != pid_namespace) return Liveness::unknown;
  if (!proc_is_ours()) return Liveness::unknown;
  StatFields fields;
  int failure = 0;
  if (!stat_fields(std::to_string(owner.pid), fields, failure)) {
    // Only the kernel's "no such process" says gone; a descriptor limit, a memory shortage or
    // a /proc that hides other users' processes says nothing about the owner.
    if (failure == ENOENT || failure == ESRCH) return Liveness::gone;
    if (unreadable) *unreadable = failure != 0 ? failure : EIO;
    return Liveness::unknown;
  }
  if (fields.start != owner.start) return Liveness::gone;  // the id now names another process
  if (fields.state == 'Z' || fields.state == 'X') return Liveness::gone;
  return Liveness::alive;
}

Liveness process_liveness(pid_t pid, uint64_t pid_namespace, std::string_view boot) {
  const uint64_t ours = own_pid_namespace();
  if (ours == 0 || pid_namespace != ours || boot != own_boot_tag()) return Liveness::unknown;
  return pid_liveness(pid);
}

bool is_own_lock_owner(pid_t owner) { return owner > 0 && owner == ::getpid(); }

Liveness pid_liveness(pid_t pid) {
  if (pid <= 0) return Liveness::unknown;  // kill() would name a process group
  const int saved = errno;
  const bool gone = ::kill(pid, 0) != 0 && errno == ESRCH;
  errno = saved;
  return gone ? Liveness::gone : Liveness::alive;
}

}  // namespace solvarin::support
