#pragma once

#include <cstddef>

namespace tessary::sys {

// How many files this process may hold open at once (the soft limit the system enforces);
// SIZE_MAX when there is none.
size_t OpenFileLimit();

// The most files a pool of work may hold open at once, as a share of OpenFileLimit() that leaves
// the rest to the archive, the program and its caller: a quarter of the limit, at most `most` and
// at least 1.
size_t OpenFileShare(size_t most);

}  // namespace tessary::sys
