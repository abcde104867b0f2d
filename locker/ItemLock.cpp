#include "locker/ItemLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace tessary {

TItemLock::TItemLock(const std::string& path) {
    // Never blocks: not on a special file that took the item's place, not on another run.
    fd_ = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) return;
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0)
        held_ = true;
    else
        busy_ = errno == EWOULDBLOCK;
}

TItemLock::~TItemLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace tessary
