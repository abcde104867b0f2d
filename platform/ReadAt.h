#pragma once

#include <cstddef>
#include <cstdint>

namespace tessary {

// Reads up to count bytes of the file behind fd at offset without moving its file position, so
// that several threads may read one descriptor at once. Returns the bytes read (fewer only at
// the end of the file), or -1 with errno set.
int64_t ReadAt(int fd, void* buffer, size_t count, int64_t offset);

}  // namespace tessary
