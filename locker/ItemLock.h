#pragma once

#include <string>

#include "platform/FileHandle.h"

namespace tessary {

// Keeps other runs of the program away from one item while a lock or unlock works on it: an
// exclusive flock on the item itself (a folder, a file or an archive), held until the object
// goes. The kernel drops it when the process ends, however it ends.
class TItemLock {
  public:
    explicit TItemLock(const std::string& path);
    ~TItemLock() = default;
    TItemLock(const TItemLock&) = delete;
    TItemLock& operator=(const TItemLock&) = delete;

    // True when this run holds the item.
    bool Held() const { return held_; }
    // True when another run holds it (otherwise the item could not be opened).
    bool Busy() const { return busy_; }
    int Fd() const { return file_.Fd(); }

  private:
    sys::TFileHandle file_;
    bool held_ = false;
    bool busy_ = false;
};

}  // namespace tessary
