#pragma once

#include <sys/types.h>

#include <vector>

namespace tessary::sys {

// Who the running process is, as far as the file system's permission checks go.

uid_t EffectiveUserId();
// The effective group first, then the supplementary groups (as many as the system gives).
std::vector<gid_t> EffectiveGroups();
// The mask the system takes from the permissions of every item the process creates.
mode_t CreationMask();
pid_t ProcessId();

}  // namespace tessary::sys
