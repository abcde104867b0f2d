#include "locker/ItemLock.h"

namespace tessary {

TItemLock::TItemLock(const std::string& path) {
    // Never blocks: not on a special file that took the item's place, not on another run.
    if (file_.OpenForReading(path)) return;
    const std::error_code ec = file_.LockExclusiveNoWait();
    held_ = !ec;
    busy_ = ec == std::errc::operation_would_block;
}

}  // namespace tessary
