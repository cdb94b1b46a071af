// Who a process is, exactly enough to tell later whether it still runs.
//
// A process id alone names different processes over time (ids are reused) and in different
// pid namespaces (containers on one machine share folders). So an owner is written down as
// its id together with the machine's boot, its pid namespace and its start time; a later
// look at /proc tells whether that very process still runs, as far as the looker can see it.
// This file is the toolkit's one reader of the calling process's identity and its one judge
// of whether another still runs (the owned temporaries name and judge their writers here).
#pragma once

#include <sys/types.h>
#include <cstdint>
#include <string>
#include <string_view>

namespace solvarin::support {

struct ProcessIdentity {
  pid_t pid = 0;               // as the process's own pid namespace numbers it
  std::string boot;            // /proc/sys/kernel/random/boot_id: this machine, this boot
  uint64_t pid_namespace = 0;  // inode of /proc/self/ns/pid
  uint64_t start = 0;          // start time, in clock ticks since boot (/proc/<pid>/stat)
};

// The calling process. Fields that cannot be read stay empty or 0 (no /proc, say).
ProcessIdentity this_process();

// The calling process's pid namespace (the inode of /proc/self/ns/pid), 0 where /proc does
// not show it. Read once per process (a forked child reads its own again); no lock and no
// allocation: safe in a forked child before exec.
uint64_t own_pid_namespace();

// The kernel's boot id ("" where it cannot be read), read once per process without a lock.
const std::string &own_boot();

// Eight lowercase hex digits for a boot id where a name has no room for it: FNV-1a of its
// text, "00000000" for an empty one (a boot id that could not be read).
std::string boot_tag(std::string_view boot);

// own_boot()'s tag.
std::string_view own_boot_tag();

// Whether every field of `identity` was read (a pid above 0, a start time, a boot and a pid
// namespace): only such an identity is written down as an owner.
bool is_complete(const ProcessIdentity &identity);

// Whether `a` and `b` name one process: every field equal, and each one known (a pid above
// 0, a start time, a boot and a pid namespace), so that two unreadable identities are no match.
bool same_process(const ProcessIdentity &a, const ProcessIdentity &b);

enum class Liveness {
  alive,    // it runs (a stopped process runs too)
  gone,     // it no longer runs: no such process (ENOENT, ESRCH), a zombie, or its id
            // taken by another (another start time)
  unknown,  // not for this process to tell: another machine or boot, another pid namespace,
            // a field missing, a /proc mounted for another pid namespace, or a /proc entry
            // that could not be read for another reason (EMFILE, ENOMEM, EACCES, ...)
};

// Whether `owner`, the owner of a record lock as the kernel's lock queries give it
// (fcntl F_GETLK, F_OFD_GETLK: numbered in the caller's own pid namespace, whatever /proc is
// mounted), is the calling process. No /proc read, no Python call.
bool is_own_lock_owner(pid_t owner);

// Whether the process `owner` still runs, as the caller sees it. Makes no Python call:
// callable without the GIL. Where the answer is unknown because its /proc entry could not
// be read, `unreadable` (when given) gets the error, for the caller to say; else 0.
Liveness process_liveness(const ProcessIdentity &owner, int *unreadable = nullptr);

// The same for an owner written down without its start time: `pid` of the pid namespace
// `pid_namespace` on the boot tagged `boot` (boot_tag). Unknown for another namespace or
// boot (or where this process's namespace cannot be read), else as kill(pid, 0) says: gone
// for ESRCH, alive otherwise (a zombie, or a process this one may not signal, too; a pid
// taken by another process reads as that one). Makes no Python call, no allocation but the
// boot's first read in a process, and keeps errno.
Liveness process_liveness(pid_t pid, uint64_t pid_namespace, std::string_view boot);

// The same for a pid alone, taken to be of the caller's pid namespace: names of an older
// form carry nothing more. Unknown for a pid of 0 or less (kill() would name a process group).
Liveness pid_liveness(pid_t pid);

}  // namespace solvarin::support
