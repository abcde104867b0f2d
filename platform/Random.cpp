/*
 * Provides two random byte sources. The system one loops over getrandom until every byte is
 * filled. The seeded one has four state words, spread from one seed by SplitMix64.
 */
#include "platform/Random.h"

#include <sys/random.h>

#include <cerrno>

#include "platform/Exceptions.h"

namespace tessary {

namespace {

uint64_t SplitMix64(uint64_t& x) {
    uint64_t z = (x += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

constexpr uint64_t RotateLeft(uint64_t x, int k) {
    // k must lie in 1..63, since a shift by 64 is undefined; the callers pass 7 and 45.
    return (x << k) | (x >> (64 - k));
}

}  // namespace

void TSystemRandom::Fill(std::span<uint8_t> out) {
    uint8_t* p = out.data();
    size_t left = out.size();
    while (left > 0) {
        // getrandom hands out at most 32 MiB a call and may return fewer bytes when a signal
        // arrives; both are taken up by the loop.
        const ssize_t n = ::getrandom(p, left, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw Exception("The system's random source is not available");
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

TRandomSource& SystemRandom() {
    static TSystemRandom source;
    return source;
}

TSeededRandom::TSeededRandom(uint64_t seed) {
    for (uint64_t& word : state_)
        word = SplitMix64(seed);
}

uint64_t TSeededRandom::Next() {
    // The output is taken from state_[1] before the state advances.
    const uint64_t result = RotateLeft(state_[1] * 5, 7) * 9;
    const uint64_t t = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = RotateLeft(state_[3], 45);
    return result;
}

void TSeededRandom::Fill(std::span<uint8_t> out) {
    // Each word is handed out lowest byte first, and its leftovers carry into the next call, so a
    // Fill of 3 bytes then 5 gives the same bytes as one Fill of 8.
    for (uint8_t& byte : out) {
        if (pendingCount_ == 0) {
            pending_ = Next();
            pendingCount_ = 8;
        }
        byte = static_cast<uint8_t>(pending_);
        pending_ >>= 8;
        --pendingCount_;
    }
}

}  // namespace tessary
