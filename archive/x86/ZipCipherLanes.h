#pragma once

// The part of the vector decipher routines that is the same for every vector width: which entry
// each lane works on, refilling lanes as entries finish, and handing the last few entries to
// the scalar loop. Included only by the vector routines' files; the code here is built for any
// processor and calls the vector blocks through function pointers.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>

#include "archive/ZipCipher.h"

namespace tessary::x86::lanes {

using TTask = TZipCipher::TDecryptTask;

constexpr size_t kBlock = 16;  // bytes per lane between a load and a store

// The lanes between runs of blocks: keys, where each lane reads next and how far it moves per
// block (0 for an idle lane, which works on a scratch block).
template <size_t Lanes>
struct TLanes {
    alignas(64) uint32_t k0[Lanes];
    alignas(64) uint32_t k1[Lanes];
    alignas(64) uint32_t k2[Lanes];
    uint8_t* at[Lanes];
    size_t step[Lanes];
};

// Runs the lanes of one vector, or of all Vectors, through a number of blocks; each lane with an
// entry has at least that many left.
template <size_t Lanes>
using TRunBlocks = void (*)(TLanes<Lanes>&, size_t blocks);

// Deciphers tasks in VectorLanes * Vectors lanes. An entry with fewer bytes left than a block
// finishes in the scalar loop and the next entry takes its lane; when the entries under way fit
// into one vector they move there and it runs alone; with fewer than Fewest under way, they run
// on in the scalar two-lane loop.
template <size_t VectorLanes, size_t Vectors, size_t Fewest>
void DecryptInLanes(std::span<const TTask> tasks, TRunBlocks<VectorLanes * Vectors> runOne,
                    TRunBlocks<VectorLanes * Vectors> runAll) {
    constexpr size_t kLanes = VectorLanes * Vectors;
    TLanes<kLanes> lanes{};
    std::array<const TTask*, kLanes> task{};  // the entry of each lane; nullptr when idle
    std::array<size_t, kLanes> left{};        // its bytes still to decipher
    alignas(16) uint8_t scratch[kBlock] = {};
    size_t next = 0;
    size_t busy = 0;
    for (;;) {
        for (size_t l = 0; l < kLanes; ++l) {
            if (task[l] != nullptr) {
                if (left[l] >= kBlock) continue;
                TZipCipher& cipher = *task[l]->Cipher;
                cipher.Key0 = lanes.k0[l];
                cipher.Key1 = lanes.k1[l];
                cipher.Key2 = lanes.k2[l];
                cipher.DecryptBuffer(lanes.at[l], left[l]);
                task[l] = nullptr;
                --busy;
            }
            lanes.at[l] = scratch;
            lanes.step[l] = 0;
            while (next < tasks.size()) {
                const TTask& t = tasks[next++];
                if (t.Count < kBlock) {
                    t.Cipher->DecryptBuffer(t.Buffer, t.Count);
                    continue;
                }
                task[l] = &t;
                left[l] = t.Count;
                lanes.at[l] = t.Buffer;
                lanes.step[l] = kBlock;
                lanes.k0[l] = t.Cipher->Key0;
                lanes.k1[l] = t.Cipher->Key1;
                lanes.k2[l] = t.Cipher->Key2;
                ++busy;
                break;
            }
        }
        // A lane left idle means every entry has been taken.
        if (busy < Fewest) break;
        const bool oneVector = busy <= VectorLanes;
        if (oneVector) {
            size_t to = 0;
            for (size_t l = 0; l < kLanes; ++l) {
                if (task[l] == nullptr) continue;
                if (l != to) {
                    std::swap(task[l], task[to]);
                    std::swap(left[l], left[to]);
                    std::swap(lanes.k0[l], lanes.k0[to]);
                    std::swap(lanes.k1[l], lanes.k1[to]);
                    std::swap(lanes.k2[l], lanes.k2[to]);
                    std::swap(lanes.at[l], lanes.at[to]);
                    std::swap(lanes.step[l], lanes.step[to]);
                }
                ++to;
            }
        }
        size_t blocks = std::numeric_limits<size_t>::max();
        for (size_t l = 0; l < kLanes; ++l) {
            if (task[l] != nullptr) blocks = std::min(blocks, left[l] / kBlock);
        }
        (oneVector ? runOne : runAll)(lanes, blocks);
        for (size_t l = 0; l < kLanes; ++l) {
            if (task[l] != nullptr) left[l] -= blocks * kBlock;
        }
    }
    std::array<TTask, kLanes> rest{};
    size_t count = 0;
    for (size_t l = 0; l < kLanes; ++l) {
        if (task[l] == nullptr) continue;
        TZipCipher& cipher = *task[l]->Cipher;
        cipher.Key0 = lanes.k0[l];
        cipher.Key1 = lanes.k1[l];
        cipher.Key2 = lanes.k2[l];
        rest[count++] = {&cipher, lanes.at[l], left[l]};
    }
    TZipCipher::DecryptSideBySideScalar(std::span(rest.data(), count));
}

}  // namespace tessary::x86::lanes
