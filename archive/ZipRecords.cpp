/*
 * Reads and writes the fixed parts of the archive's records, with bounds checks on every field.
 * Each Parse uses Open to check the signature and skip past it, then reads the fields in layout
 * order through a TFieldReader, and rejects the record unless every read stayed inside the bytes
 * and exactly the fixed size was used. Each Bytes writes through a TFieldWriter into a zeroed
 * buffer of the record's size, and a value too wide for its field is written as that field's Zip64
 * mark. Callers pass the local, central and end signatures explicitly, usually the process-wide
 * variables that SetSignatures sets.
 */
#include "archive/ZipRecords.h"

#include <algorithm>

#include "platform/Endian.h"

namespace tessary {

// These are process-wide and hold the standard values until SetSignatures changes them, so every
// archive handled afterwards uses the new values.
uint32_t CentralSig = kStandardCentralSig;
uint32_t LocalSig = kStandardLocalSig;
uint32_t EndCentralSig = kStandardEndCentralSig;

void SetSignatures(uint32_t central, uint32_t local, uint32_t end) {
    // A zero argument falls back to the standard value, so SetSignatures(0, 0, 0) restores all
    // three defaults.
    CentralSig = central != 0 ? central : kStandardCentralSig;
    LocalSig = local != 0 ? local : kStandardLocalSig;
    EndCentralSig = end != 0 ? end : kStandardEndCentralSig;
}

bool HasSignature(std::span<const uint8_t> bytes, uint32_t signature) {
    // Fewer than four bytes never match, so a truncated buffer cannot be mistaken for a record.
    return bytes.size() >= 4 && GetU32(bytes.data()) == signature;
}

namespace {

// Reads a record's little-endian fields one after the other, in the order they are laid out.
// A field past the end of the bytes reads as 0 and fails the reader.
class TFieldReader {
  public:
    explicit TFieldReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

    // Take advances the position before the read, so the field starts n bytes back. After one
    // failed Take, every later read also returns 0.
    uint16_t U16() { return Take(2) ? GetU16(bytes_.data() + at_ - 2) : 0; }
    uint32_t U32() { return Take(4) ? GetU32(bytes_.data() + at_ - 4) : 0; }
    uint64_t U64() { return Take(8) ? GetU64(bytes_.data() + at_ - 8) : 0; }
    TZipMethod Method() { return TZipMethod{U16()}; }
    // True when every field read was inside the bytes and exactly `size` bytes were read.
    bool ReadAll(size_t size) const { return ok_ && at_ == size; }

  private:
    bool Take(size_t n) {
        // Writing the test as size minus position, rather than position plus n, keeps it from
        // wrapping. The position never passes the size, so the subtraction cannot underflow.
        if (!ok_ || bytes_.size() - at_ < n) {
            ok_ = false;
            return false;
        }
        at_ += n;
        return true;
    }

    std::span<const uint8_t> bytes_;
    size_t at_ = 0;
    bool ok_ = true;
};

// Writes a record's fields one after the other into a buffer of its fixed size. A value wider
// than its field is written as the field's Zip64 mark.
class TFieldWriter {
  public:
    explicit TFieldWriter(std::span<uint8_t> bytes) : bytes_(bytes) {}

    void U16(uint16_t v) { PutU16(Next(2), v); }
    void U32(uint32_t v) { PutU32(Next(4), v); }
    void U64(uint64_t v) { PutU64(Next(8), v); }
    void Method(TZipMethod m) { U16(MethodNumber(m)); }
    // Values at or above the mark are clamped to it. For example, 70000 is written as 0xFFFF, and
    // 65534 is written unchanged.
    void Narrow16(uint64_t v) { U16(static_cast<uint16_t>(std::min<uint64_t>(v, kZip64Mark16))); }
    void Narrow32(uint64_t v) { U32(static_cast<uint32_t>(std::min<uint64_t>(v, kZip64Mark32))); }

  private:
    // The record layouts below fill their buffers exactly; a field beyond it is a fault of the
    // layout, kept from writing out of bounds.
    uint8_t* Next(size_t n) {
        // A write that does not fit goes to scratch_ and is thrown away, and the position does not
        // move.
        if (bytes_.size() - at_ < n) return scratch_.data();
        at_ += n;
        return bytes_.data() + at_ - n;
    }

    std::span<uint8_t> bytes_;
    size_t at_ = 0;
    std::array<uint8_t, 8> scratch_{};
};

// Starts a parse: the signature, when the bytes hold at least the fixed part.
std::optional<TFieldReader> Open(std::span<const uint8_t> bytes, size_t size, uint32_t signature) {
    // The reader is limited to the first size bytes, so any name, extra field or comment after the
    // fixed part is never read.
    if (bytes.size() < size || !HasSignature(bytes, signature)) return std::nullopt;
    TFieldReader in(bytes.first(size));
    // Skips the signature, which HasSignature has already checked.
    in.U32();
    return in;
}

// The fields the local and the central header share, in the order both lay them out: from the
// version needed to the extra field's length.
template <typename Header>
void ReadSharedFields(TFieldReader& in, Header& r) {
    // This order must match WriteSharedFields exactly, because both the local and the central
    // layouts depend on it.
    r.VersionNeeded = in.U16();
    r.Flags = in.U16();
    r.Method = in.Method();
    r.DosDateTime = in.U32();
    r.Crc32 = in.U32();
    // The 32-bit sizes go into the 64-bit fields unchanged, so a stored 0xFFFFFFFF mark reaches
    // the caller as it is.
    r.CompressedSize = in.U32();
    r.UncompressedSize = in.U32();
    r.NameLength = in.U16();
    r.ExtraLength = in.U16();
}

template <typename Header>
void WriteSharedFields(TFieldWriter& out, const Header& r) {
    out.U16(r.VersionNeeded);
    out.U16(r.Flags);
    out.Method(r.Method);
    out.U32(r.DosDateTime);
    out.U32(r.Crc32);
    // A size of 0xFFFFFFFF or more is written as the mark; the real value then has to travel in a
    // Zip64 extra field.
    out.Narrow32(r.CompressedSize);
    out.Narrow32(r.UncompressedSize);
    out.U16(r.NameLength);
    out.U16(r.ExtraLength);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::optional<TLocalHeaderRecord> TLocalHeaderRecord::Parse(std::span<const uint8_t> bytes,
                                                            uint32_t signature) {
    std::optional<TFieldReader> in = Open(bytes, kSize, signature);
    if (!in) return std::nullopt;
    TLocalHeaderRecord r;
    ReadSharedFields(*in, r);
    // The layout is 4 signature bytes plus 26 bytes of shared fields, which is 30; ReadAll
    // confirms that this adds up to kSize.
    if (!in->ReadAll(kSize)) return std::nullopt;
    return r;
}

std::array<uint8_t, TLocalHeaderRecord::kSize> TLocalHeaderRecord::Bytes(uint32_t signature) const {
    std::array<uint8_t, kSize> bytes{};
    TFieldWriter out(bytes);
    out.U32(signature);
    WriteSharedFields(out, *this);
    return bytes;
}

// ---------------------------------------------------------------------------------------------

std::optional<TCentralHeaderRecord> TCentralHeaderRecord::Parse(std::span<const uint8_t> bytes,
                                                                uint32_t signature) {
    std::optional<TFieldReader> in = Open(bytes, kSize, signature);
    if (!in) return std::nullopt;
    TCentralHeaderRecord r;
    // In the central header, VersionMadeBy comes before the shared fields. The total is 4 + 2 + 26
    // + 2 + 2 + 2 + 4 + 4, which is 46.
    r.VersionMadeBy = in->U16();
    ReadSharedFields(*in, r);
    r.CommentLength = in->U16();
    // The 16-bit disk number on disk is widened into a 32-bit field.
    r.DiskNumberStart = in->U16();
    r.InternalAttributes = in->U16();
    r.ExternalAttributes = in->U32();
    r.LocalHeaderOffset = in->U32();
    if (!in->ReadAll(kSize)) return std::nullopt;
    return r;
}

std::array<uint8_t, TCentralHeaderRecord::kSize> TCentralHeaderRecord::Bytes(
    uint32_t signature) const {
    std::array<uint8_t, kSize> bytes{};
    TFieldWriter out(bytes);
    out.U32(signature);
    out.U16(VersionMadeBy);
    WriteSharedFields(out, *this);
    out.U16(CommentLength);
    // A disk number above 0xFFFF is written as the 16-bit mark.
    out.Narrow16(DiskNumberStart);
    out.U16(InternalAttributes);
    out.U32(ExternalAttributes);
    out.Narrow32(LocalHeaderOffset);
    return bytes;
}

// ---------------------------------------------------------------------------------------------

std::optional<TEndCentralRecord> TEndCentralRecord::Parse(std::span<const uint8_t> bytes,
                                                          uint32_t signature) {
    std::optional<TFieldReader> in = Open(bytes, kSize, signature);
    if (!in) return std::nullopt;
    TEndCentralRecord r;
    // The layout is 4 + 4 × 2 + 4 + 4 + 2, which is 22 bytes.
    r.ThisDisk = in->U16();
    r.CentralStartDisk = in->U16();
    r.EntriesThisDisk = in->U16();
    r.TotalEntries = in->U16();
    r.CentralSize = in->U32();
    r.CentralOffset = in->U32();
    r.CommentLength = in->U16();
    if (!in->ReadAll(kSize)) return std::nullopt;
    return r;
}

std::array<uint8_t, TEndCentralRecord::kSize> TEndCentralRecord::Bytes(uint32_t signature) const {
    std::array<uint8_t, kSize> bytes{};
    TFieldWriter out(bytes);
    out.U32(signature);
    // Counts and disk numbers that do not fit 16 bits become 0xFFFF, and the sizes that do not fit
    // 32 bits become 0xFFFFFFFF.
    out.Narrow16(ThisDisk);
    out.Narrow16(CentralStartDisk);
    out.Narrow16(EntriesThisDisk);
    out.Narrow16(TotalEntries);
    out.Narrow32(CentralSize);
    out.Narrow32(CentralOffset);
    out.U16(CommentLength);
    return bytes;
}

// ---------------------------------------------------------------------------------------------

std::optional<TZip64EndRecord> TZip64EndRecord::Parse(std::span<const uint8_t> bytes) {
    // The signature here is fixed and cannot be configured. Only the 56 fixed bytes are read;
    // RecordSize is returned as stored, even when it counts an extensible data sector after them.
    std::optional<TFieldReader> in = Open(bytes, kSize, kSignature);
    if (!in) return std::nullopt;
    TZip64EndRecord r;
    r.RecordSize = in->U64();
    r.VersionMadeBy = in->U16();
    r.VersionNeeded = in->U16();
    r.ThisDisk = in->U32();
    r.CentralStartDisk = in->U32();
    r.EntriesThisDisk = in->U64();
    r.TotalEntries = in->U64();
    r.CentralSize = in->U64();
    r.CentralOffset = in->U64();
    if (!in->ReadAll(kSize)) return std::nullopt;
    return r;
}

std::array<uint8_t, TZip64EndRecord::kSize> TZip64EndRecord::Bytes() const {
    std::array<uint8_t, kSize> bytes{};
    TFieldWriter out(bytes);
    out.U32(kSignature);
    // RecordSize is written as held. Its default of 44 is 56 minus the 12 lead bytes.
    out.U64(RecordSize);
    out.U16(VersionMadeBy);
    out.U16(VersionNeeded);
    out.U32(ThisDisk);
    out.U32(CentralStartDisk);
    out.U64(EntriesThisDisk);
    out.U64(TotalEntries);
    out.U64(CentralSize);
    out.U64(CentralOffset);
    return bytes;
}

// ---------------------------------------------------------------------------------------------

std::optional<TZip64Locator> TZip64Locator::Parse(std::span<const uint8_t> bytes) {
    // The layout is 4 + 4 + 8 + 4, which is 20 bytes.
    std::optional<TFieldReader> in = Open(bytes, kSize, kSignature);
    if (!in) return std::nullopt;
    TZip64Locator r;
    r.Zip64EndDisk = in->U32();
    r.Zip64EndOffset = in->U64();
    r.TotalDisks = in->U32();
    if (!in->ReadAll(kSize)) return std::nullopt;
    return r;
}

std::array<uint8_t, TZip64Locator::kSize> TZip64Locator::Bytes() const {
    std::array<uint8_t, kSize> bytes{};
    TFieldWriter out(bytes);
    out.U32(kSignature);
    out.U32(Zip64EndDisk);
    out.U64(Zip64EndOffset);
    out.U32(TotalDisks);
    return bytes;
}

// ---------------------------------------------------------------------------------------------

std::optional<TDataDescriptor> TDataDescriptor::Parse(std::span<const uint8_t> bytes, bool zip64) {
    TDataDescriptor r;
    r.Zip64 = zip64;
    r.Signed = HasSignature(bytes, kSignature);
    // The size depends on both flags. An unsigned Zip64 descriptor is 24 - 4 = 20 bytes, and a
    // signed plain one is 16.
    const size_t size = r.Size();
    // This check has to come first, because span::first needs the count to be no larger than the
    // span.
    if (bytes.size() < size) return std::nullopt;
    TFieldReader in(bytes.first(size));
    if (r.Signed) in.U32();
    r.Crc32 = in.U32();
    // Both branches yield uint64_t, so a 32-bit size is widened without change.
    r.CompressedSize = zip64 ? in.U64() : in.U32();
    r.UncompressedSize = zip64 ? in.U64() : in.U32();
    if (!in.ReadAll(size)) return std::nullopt;
    return r;
}

std::vector<uint8_t> TDataDescriptor::Bytes() const {
    // The vector has exactly Size() bytes, so the writer fills it with no bytes left over.
    std::vector<uint8_t> bytes(Size());
    TFieldWriter out(bytes);
    if (Signed) out.U32(kSignature);
    out.U32(Crc32);
    // A Zip64 descriptor stores the full 8-byte sizes, while the plain one narrows them to the
    // 32-bit mark.
    if (Zip64) {
        out.U64(CompressedSize);
        out.U64(UncompressedSize);
    } else {
        out.Narrow32(CompressedSize);
        out.Narrow32(UncompressedSize);
    }
    return bytes;
}

}  // namespace tessary
