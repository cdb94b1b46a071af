// Temporary files written beside the file they replace, each named with its owner.
//
// A writer that replaces a file whole writes a hidden sibling first and renames it over the
// target. A writer killed on the way (SIGKILL, a lost machine) leaves that sibling behind for
// good unless someone can tell it from a sibling that is still being written: so every
// temporary carries its writer in its name,
//   .vqtmp-<process id>.<pid namespace>.<boot>-<target's name>-XXXXXX
// where <pid namespace> is the inode number of the writer's /proc/self/ns/pid and <boot>
// eight hex digits of the kernel's boot id (together they name one pid namespace of one
// running kernel, so a process id is only ever read in the namespace it belongs to); a
// target's name too long to leave room for the rest is given as "~" and 16 hex digits of its
// hash. The owner's pid, namespace and boot tag come from process_alive.hpp, which also judges
// them. The first time a process writes into a folder it clears the folder of the
// temporaries of writers that no longer run:
//   - a writer of this process's pid namespace is dead when kill(pid, 0) says ESRCH;
//   - a writer of another pid namespace (a container sharing the folder, another machine,
//     an earlier boot) cannot be proved dead from here: its temporary goes only once it has
//     not been written for a day (kForeignTemporaryAge);
//   - names of older versions, ".vqtmp-<pid>-<name>-XXXXXX" and the result writer's
//     ".vqres-<pid>-<name>-XXXXXX", carry no namespace and are judged by the pid alone.
// A temporary of a living process, this one included, is never touched: it may be being
// written still.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <ctime>

namespace solvarin::support {

// How long a temporary whose writer cannot be proved dead from here stays after its last
// write.
inline constexpr std::chrono::hours kForeignTemporaryAge{24};

// A new temporary sibling of `target`, created exclusively with `mode` (less the umask) and
// open for writing (close-on-exec): its descriptor, with `temporary` set to its path; -1 with
// errno set (and `temporary` cleared) on failure. The first time this process writes into
// the folder, the folder's dead writers' temporaries are removed first. The caller writes,
// renames or removes the file; a caller that fails removes its own temporary. Makes no
// Python call: callable without the GIL.
int create_owned_temporary(const std::string &target, std::string &temporary, mode_t mode = 0600);

// The same, the temporary made in `folder` (on the file system of `target`, for a rename
// into place) rather than beside `target`: a cache of many folders stages its files in one,
// so that what a killed writer left is found by the next writer whatever file it writes.
int create_owned_temporary_in(const std::string &folder, const std::string &target,
                              std::string &temporary, mode_t mode = 0600);

// Removes from `folder` the temporaries (regular files named as above) whose writer no
// longer runs, or, for a writer of another pid namespace, that were last written more than
// kForeignTemporaryAge ago. Best effort: what cannot be read or removed stays. Makes no
// Python call: callable without the GIL.
void remove_dead_temporaries(const std::string &folder);

// The owner part this process puts into its temporaries' names, "<pid>.<namespace>.<boot>"
// (the namespace 0 where /proc does not show it, the boot 00000000 where the boot id cannot
// be read).
std::string temporary_owner_tag();

// What a folder entry's name says of its writer, as remove_dead_temporaries judges it.
enum class TemporaryOwner {
  none,          // not a temporary's name
  this_process,  // this process's own
  alive,         // a process that runs (or that this process may not probe)
  dead,          // a process of this pid namespace that no longer runs
  foreign,       // a process of another pid namespace: not to be probed from here
};
TemporaryOwner temporary_owner(std::string_view name);

// What an owner part as temporary_owner_tag gives it says of its process, judged as a
// temporary's writer is (none for text of another form): for marks of ownership other than
// a temporary's name.
TemporaryOwner owner_of_tag(std::string_view tag);

// Whether a file stat(2) describes was last written more than kForeignTemporaryAge ago
// (`now` the wall clock, CLOCK_REALTIME, read once for a whole folder).
bool older_than_foreign_age(const struct stat &info, const struct timespec &now);

}  // namespace solvarin::support
