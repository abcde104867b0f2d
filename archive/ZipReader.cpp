#include "archive/ZipReader.h"

namespace tessary {

TZipReader::TZipReader() {
    OnGetNextDisk = [this](TZipReader&, int nextDisk, std::string& fName) {
        DefaultGetNextDisk(nextDisk, fName);
    };
}

TZipReader::~TZipReader() = default;

void TZipReader::Assign(const TPersistent& source) {
    TPersistent::Assign(source);
}
void TZipReader::Loaded() {}
void TZipReader::SetZipName(const std::string& value) {
    zipName_ = value;
}
void TZipReader::SetDestDir(const std::string& value) {
    destDir_ = value;
}
void TZipReader::SetRootDir(const std::string& value) {
    rootDir_ = value;
}
void TZipReader::ReadZip() {}
void TZipReader::OpenZip() {}
void TZipReader::CloseZip() {}
void TZipReader::ClearZip() {}
void TZipReader::LoadDirectory(TStream*& /*stream*/) {}
void TZipReader::Sort(TZipSortMode mode) {
    SortMode = mode;
}
int TZipReader::UnZip() {
    return 0;
}
void TZipReader::SwapDisk(int /*n*/) {}
int TZipReader::Count() const {
    return 0;
}
std::string TZipReader::Filename(int /*index*/) const {
    return {};
}
TDateTime TZipReader::FileDateTime(int /*index*/) const {
    return 0;
}
std::string TZipReader::FileComment(int /*index*/) {
    return {};
}
void TZipReader::SetFileComment(int /*index*/, const std::string& /*text*/) {}
std::string TZipReader::ZipComment() {
    return {};
}
void TZipReader::SetZipComment(const std::string& /*text*/) {}
const TZipHeaderInfo& TZipReader::Entry(int /*index*/) const {
    return FCurrentHeader;
}
void TZipReader::CheckIndex(int /*index*/) const {}
void TZipReader::DefaultGetNextDisk(int /*nextDisk*/, std::string& /*fName*/) {}
void TZipReader::ProcessMessages() const {}
void TZipReader::FreeEntries() {}
bool TZipReader::RebuildFromLocalHeaders(TStream& /*stream*/) {
    return false;
}
int64_t TZipReader::ArchiveStamp(TStream& /*stream*/) {
    return 0;
}
TZipHeaderInfo& TZipReader::SortedEntry(int /*index*/) const {
    throw EListError("no entries");
}
TZipHeaderInfo& TZipReader::EntryAt(int /*index*/) const {
    throw EListError("no entries");
}
void TZipReader::Extract() {}
void TZipReader::ExtractEntry(TExtractContext& /*context*/, int /*index*/, bool& /*retry*/) {}
void TZipReader::SkipEntry(TSkipReason /*reason*/, const std::string& /*name*/, int /*index*/) {}

}  // namespace tessary
