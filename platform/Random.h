#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tessary {

// A source of random bytes. Code that needs random bytes takes one of these, so that a test can
// hand in a seeded source and get the same bytes on every run.
class TRandomSource {
  public:
    virtual ~TRandomSource() = default;
    // Fills every byte of out; raises Exception when the source fails.
    virtual void Fill(std::span<uint8_t> out) = 0;
};

// The operating system's random source (getrandom, retried on interruption and short reads).
// Keeps no state: one object serves every thread.
class TSystemRandom final : public TRandomSource {
  public:
    void Fill(std::span<uint8_t> out) override;
};

// The process-wide system source, the default wherever a caller hands in none.
TRandomSource& SystemRandom();

// A deterministic stream (xoshiro256**, seeded through splitmix64) for tests: the same seed gives
// the same bytes, whatever pieces they are asked for in. Not for secrets, and not safe to share
// between threads without a lock.
class TSeededRandom final : public TRandomSource {
  public:
    explicit TSeededRandom(uint64_t seed);
    void Fill(std::span<uint8_t> out) override;

  private:
    uint64_t Next();

    std::array<uint64_t, 4> state_{};
    uint64_t pending_ = 0;       // bytes of the last word not handed out yet, lowest first
    unsigned pendingCount_ = 0;  // how many of them are left
};

// Fills count bytes at out from the system source; raises Exception when it fails.
inline void FillSystemRandom(uint8_t* out, size_t count) {
    SystemRandom().Fill(std::span<uint8_t>(out, count));
}

}  // namespace tessary
