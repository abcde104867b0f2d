/*
 * Builds ZIP archives in memory, one entry at a time. For each ZipEntryDesc it computes the CRC of
 * the plain data and picks stored or raw-deflated bytes, optionally encrypted with the traditional
 * cipher. It writes the local header, name, extra field and data straight into the output. The
 * matching central record goes into a separate buffer, which is appended after the last entry,
 * followed by the end record. The offsets of each part come back in BuiltZip so that tests can
 * find and damage single records.
 */
#pragma once

// Builds small ZIP archives in memory for the reader tests, with every field under the test's
// control so that damaged and hostile archives can be made as easily as sound ones.

#include <zlib.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "archive/Crc32.h"
#include "archive/ZipCipher.h"
#include "platform/Endian.h"

namespace tessary::test {

// Every field is copied into both records as it stands, so a test can set any value, including
// ones a reader must reject.
struct ZipEntryDesc {
    std::string name;  // stored name as it goes into the records
    std::vector<uint8_t> data;
    uint16_t method = 0;            // 0 stored, 8 deflated, anything else as given
    std::string password;           // non-empty: traditional encryption
    uint32_t dosTime = 0x5A8C6C20;  // 2025-04-12 13:33:00
    uint16_t versionMadeBy = 0x0314;
    uint32_t externalAttributes = (0100644u << 16) | 0x20;
    uint16_t flags = 0;
    std::string comment;
    std::vector<uint8_t> extra;       // central extra field
    std::vector<uint8_t> localExtra;  // local extra field
    // Changes applied to the record fields after they are computed.
    std::function<void(uint32_t& crc, uint32_t& csize, uint32_t& usize)> tweak;
    // Replaces the compressed bytes (before encryption) when set.
    std::function<void(std::vector<uint8_t>&)> tweakData;
};

// Sets only the name, data, method and password; every other field keeps its default from
// ZipEntryDesc.
inline ZipEntryDesc Desc(std::string name, std::vector<uint8_t> data, uint16_t method = 0,
                         std::string password = "") {
    ZipEntryDesc e;
    e.name = std::move(name);
    e.data = std::move(data);
    e.method = method;
    e.password = std::move(password);
    return e;
}

// A window of -15 gives a raw deflate stream with no zlib header or trailer, which is what method
// 8 stores. The buffer is at least deflateBound long, so one Z_FINISH call is enough, and
// total_out trims it to the real length.
inline std::vector<uint8_t> RawDeflate(const std::vector<uint8_t>& data, int level = 6) {
    z_stream z{};
    deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::vector<uint8_t> out(deflateBound(&z, data.size()) + 16);
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Copies the characters one by one, with no terminating zero.
inline std::vector<uint8_t> Bytes(const std::string& s) {
    return {s.begin(), s.end()};
}

// localOffsets holds one value per entry, in input order. centralOffset is where the central
// directory starts, and endOffset is where the 22-byte end record starts.
struct BuiltZip {
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> localOffsets;
    uint32_t centralOffset = 0;
    uint32_t endOffset = 0;
};

// Copies n bytes as they lie in memory; callers pass arrays already filled by PutU16/PutU32.
inline void Append(std::vector<uint8_t>& out, const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    out.insert(out.end(), b, b + n);
}

inline BuiltZip BuildZip(const std::vector<ZipEntryDesc>& entries,
                         const std::string& zipComment = "") {
    BuiltZip z;
    std::vector<uint8_t> central;
    for (const ZipEntryDesc& e : entries) {
        // The CRC always covers the plain data, before deflating, tweakData or encryption, so a
        // payload changed by tweakData no longer matches it.
        uint32_t crc = Crc32Of(e.data.data(), e.data.size());
        std::vector<uint8_t> payload = e.method == 8 ? RawDeflate(e.data) : e.data;
        if (e.tweakData) e.tweakData(payload);
        uint16_t flags = e.flags;
        // Encryption only happens when a password is given: bit 0 of the flags is set, and 12
        // header bytes go in front of the encrypted payload.
        if (!e.password.empty()) {
            flags |= 1;
            TZipCipher cipher;
            // Fixed header bytes: a wrong password then fails the one-byte check the same way
            // on every run instead of passing it once in 256 runs.
            const uint8_t fixed10[10] = {0x3C, 0x91, 0x5E, 0x07, 0xA2,
                                         0x6B, 0xD4, 0x18, 0xF0, 0x4D};
            std::vector<uint8_t> enc(12);
            cipher.MakeEncryptHeader(e.password, crc, fixed10, enc.data());
            // With bit 3 set, the header from MakeEncryptHeader is thrown away. The keys are set
            // again from the password, 11 filler bytes are used, and the last byte is the time's
            // bits 8 to 15. For example, 0x5A8C6C20 >> 8 gives a last byte of 0x6C.
            if (flags & 8) {  // the check byte is then the high byte of the time
                cipher.InitKeys(e.password);
                std::vector<uint8_t> header(12, 0x5A);
                header[11] = static_cast<uint8_t>(e.dosTime >> 8);
                cipher.EncryptBuffer(header.data(), 12);
                enc = header;
            }
            // The same cipher object then encrypts the payload, which is placed behind the 12
            // header bytes.
            cipher.EncryptBuffer(payload.data(), payload.size());
            enc.insert(enc.end(), payload.begin(), payload.end());
            payload = std::move(enc);
        }
        // csize includes the 12-byte header when encrypted, while usize is the plain size. For
        // example, 5 stored bytes with a password give a csize of 17 and a usize of 5.
        uint32_t csize = static_cast<uint32_t>(payload.size());
        uint32_t usize = static_cast<uint32_t>(e.data.size());
        // tweak changes only what the records say; the payload bytes already written stay the
        // same, so records and data can be made to disagree.
        if (e.tweak) e.tweak(crc, csize, usize);
        const uint32_t offset = static_cast<uint32_t>(z.bytes.size());
        z.localOffsets.push_back(offset);
        // Fields not set here stay zero from the {} initialiser; the version needed is always 20.
        uint8_t l[30] = {};
        PutU32(l, 0x04034B50);
        PutU16(l + 4, 20);
        PutU16(l + 6, flags);
        PutU16(l + 8, e.method);
        PutU32(l + 10, e.dosTime);
        PutU32(l + 14, crc);
        PutU32(l + 18, csize);
        PutU32(l + 22, usize);
        PutU16(l + 26, static_cast<uint16_t>(e.name.size()));
        PutU16(l + 28, static_cast<uint16_t>(e.localExtra.size()));
        Append(z.bytes, l, 30);
        Append(z.bytes, e.name.data(), e.name.size());
        Append(z.bytes, e.localExtra.data(), e.localExtra.size());
        Append(z.bytes, payload.data(), payload.size());
        // The central record repeats the local values. Bytes 34 to 37 (disk start and internal
        // attributes) stay zero, and offset 42 points back at the local header.
        uint8_t c[46] = {};
        PutU32(c, 0x02014B50);
        PutU16(c + 4, e.versionMadeBy);
        PutU16(c + 6, 20);
        PutU16(c + 8, flags);
        PutU16(c + 10, e.method);
        PutU32(c + 12, e.dosTime);
        PutU32(c + 16, crc);
        PutU32(c + 20, csize);
        PutU32(c + 24, usize);
        PutU16(c + 28, static_cast<uint16_t>(e.name.size()));
        PutU16(c + 30, static_cast<uint16_t>(e.extra.size()));
        PutU16(c + 32, static_cast<uint16_t>(e.comment.size()));
        PutU32(c + 38, e.externalAttributes);
        PutU32(c + 42, offset);
        Append(central, c, 46);
        Append(central, e.name.data(), e.name.size());
        Append(central, e.extra.data(), e.extra.size());
        Append(central, e.comment.data(), e.comment.size());
    }
    // The central directory begins right after the last entry's data.
    z.centralOffset = static_cast<uint32_t>(z.bytes.size());
    Append(z.bytes, central.data(), central.size());
    z.endOffset = static_cast<uint32_t>(z.bytes.size());
    // The disk numbers at bytes 4 to 7 stay zero. The entry count goes into both count fields and
    // is truncated to 16 bits.
    uint8_t end[22] = {};
    PutU32(end, 0x06054B50);
    PutU16(end + 8, static_cast<uint16_t>(entries.size()));
    PutU16(end + 10, static_cast<uint16_t>(entries.size()));
    PutU32(end + 12, static_cast<uint32_t>(central.size()));
    PutU32(end + 16, z.centralOffset);
    // The comment is the last thing in the archive, so the end record begins zipComment.size() +
    // 22 bytes before the end.
    PutU16(end + 20, static_cast<uint16_t>(zipComment.size()));
    Append(z.bytes, end, 22);
    Append(z.bytes, zipComment.data(), zipComment.size());
    return z;
}

}  // namespace tessary::test
