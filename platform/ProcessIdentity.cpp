#include "platform/ProcessIdentity.h"

#include <sys/stat.h>
#include <unistd.h>

namespace tessary::sys {

uid_t EffectiveUserId() {
    return ::geteuid();
}

std::vector<gid_t> EffectiveGroups() {
    std::vector<gid_t> groups{::getegid()};
    const int n = ::getgroups(0, nullptr);
    if (n > 0) {
        std::vector<gid_t> more(static_cast<size_t>(n));
        if (::getgroups(n, more.data()) == n) groups.insert(groups.end(), more.begin(), more.end());
    }
    return groups;
}

mode_t CreationMask() {
    // The mask can only be read by setting it: it is set back at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

pid_t ProcessId() {
    return ::getpid();
}

}  // namespace tessary::sys
