// Who a process is, exactly enough to tell later whether it still runs.
//
// A process id alone names different processes over time (ids are reused) and in different
// pid namespaces (containers on one machine share folders). So an owner is written down as
// its id together with the machine's boot, its pid namespace and its start time; a later
// look at /proc tells whether that very process still runs, as far as the looker can see it.
#pragma once

#include <sys/types.h>
#include <cstdint>
#include <string>

namespace solvarin::support {

struct ProcessIdentity {
  pid_t pid = 0;               // as the process's own pid namespace numbers it
  std::string boot;            // /proc/sys/kernel/random/boot_id: this machine, this boot
  uint64_t pid_namespace = 0;  // inode of /proc/self/ns/pid
  uint64_t start = 0;          // start time, in clock ticks since boot (/proc/<pid>/stat)
};

// The calling process. Fields that cannot be read stay empty or 0 (no /proc, say).
ProcessIdentity this_process();

enum class Liveness {
  alive,    // it runs (a stopped process runs too)
  gone,     // it no longer runs: no such process, a zombie, or its id taken by another
  unknown,  // not for this process to tell: another machine or boot, another pid namespace,
            // or a field missing
};

// Whether the process `owner` still runs, as the caller sees it. Makes no Python call:
// callable without the GIL.
Liveness process_liveness(const ProcessIdentity &owner);

}  // namespace solvarin::support
