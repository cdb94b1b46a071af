// Temporary files written beside the file they replace, each named with its owner.
//
// A writer that replaces a file whole writes a hidden sibling first and renames it over the
// target. A writer killed on the way (SIGKILL, a lost machine) leaves that sibling behind for
// good unless someone can tell it from a sibling that is still being written: so every
// temporary carries its writer's process id in its name,
//   .vqtmp-<process id>-<target's name>-XXXXXX
// (a target's name too long to leave room for the rest given as "~" and 16 hex digits of its
// hash), and a writer clears the folder of the temporaries of processes that no longer run
// before it makes its own. A temporary of a living process, this one included, is never
// touched: it may be being written still.
#pragma once

#include <string>
#include <sys/types.h>

namespace solvarin::support {

// When a writer clears its folder of dead writers' temporaries.
enum class TemporarySweep {
  first_in_folder,  // the first time this process writes into the folder
  every_write,      // at every write (the pull or save of a result file)
};

// A new temporary sibling of `target`, created exclusively with `mode` (less the umask) and
// open for writing (close-on-exec): its descriptor, with `temporary` set to its path; -1 with
// errno set (and `temporary` cleared) on failure. The folder's dead writers' temporaries are
// removed first, as `sweep` says. The caller writes, renames or removes the file; a caller
// that fails removes its own temporary. Makes no Python call: callable without the GIL.
int create_owned_temporary(const std::string &target, std::string &temporary, mode_t mode = 0600,
                           TemporarySweep sweep = TemporarySweep::first_in_folder);

// Removes from `folder` the temporaries (regular files named as create_owned_temporary names
// them, or as the result writer named its own before, ".vqres-<pid>-<name>-XXXXXX") whose
// owner no longer runs. Best effort: what cannot be read or removed stays. Makes no Python
// call: callable without the GIL.
void remove_dead_temporaries(const std::string &folder);

}  // namespace solvarin::support
