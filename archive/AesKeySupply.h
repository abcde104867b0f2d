#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "archive/AesCipher.h"

namespace tessary {

// Fresh salts with their keys for the AES entries a writer is about to make. An entry's keys
// depend on its password and a random salt only, not on its data, so threads of their own can
// derive them (the costly part of a small entry) while the writer packs the entries before it.
// A few pairs are made ahead of what was taken, never more.
class TAesKeySupply {
  public:
    struct TItem {
        std::array<uint8_t, kAesMaxSaltSize> Salt{};
        TAesKeys Keys;
    };

    TAesKeySupply(TAesStrength strength, std::string_view password, unsigned threads);
    // Stops the threads; pairs made and not taken are wiped.
    ~TAesKeySupply();
    TAesKeySupply(const TAesKeySupply&) = delete;
    TAesKeySupply& operator=(const TAesKeySupply&) = delete;

    // True when this supply makes keys for strength and password.
    bool Serves(TAesStrength strength, std::string_view password) const;
    // The next salt and its keys, in the order made; waits for one when none is ready. Raises
    // what the system's random source raised.
    TItem Take();

  private:
    void Produce(std::stop_token stop);

    const TAesStrength strength_;
    std::string password_;
    const size_t ahead_;  // pairs made or in the making beyond those taken

    std::mutex mutex_;
    std::condition_variable_any wanted_;  // room for another pair
    std::condition_variable_any ready_;   // a pair is ready
    std::deque<TItem> items_;
    size_t making_ = 0;
    std::exception_ptr error_;
    std::vector<std::jthread> threads_;  // last: stopped first
};

}  // namespace tessary
