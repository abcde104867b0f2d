#pragma once

#include "platform/Exceptions.h"

namespace tessary {

// Archive-level failures of the reader and writer components; each carries only its message.
#define TESSARY_ZIP_EXCEPTION(Name) \
    class Name : public Exception { \
      public:                       \
        using Exception::Exception; \
    }

// The archive's directory is damaged beyond repair.
TESSARY_ZIP_EXCEPTION(EBadZipFile);
// No end record was found and the archive is taken to be one volume of a set.
TESSARY_ZIP_EXCEPTION(EIncompleteZip);
// The file is not an archive.
TESSARY_ZIP_EXCEPTION(ENotAZipFile);
// The archive ended in the middle of an entry's data.
TESSARY_ZIP_EXCEPTION(EFatalUnzipError);
// The user gave up a dialog or a volume request.
TESSARY_ZIP_EXCEPTION(EUserCanceled);
// A volume of a set of numbered or split files is not there; the message names the file. A kind
// of EUserCanceled: the request for the volume could not be answered.
class EMissingVolume : public EUserCanceled {
  public:
    using EUserCanceled::EUserCanceled;
};
// An entry decoded to more bytes than its header declares.
TESSARY_ZIP_EXCEPTION(EBiggerThanUncompressed);
// The target medium has no room for the archive (writer only).
TESSARY_ZIP_EXCEPTION(ENotEnoughRoom);
// An extracted file could not be written.
TESSARY_ZIP_EXCEPTION(ECantWriteUCF);

// A source file changed while it was being packed (its size, or its bytes between the CRC pass
// and the packing pass): the entry would not match the file, so the operation fails.
TESSARY_ZIP_EXCEPTION(ESourceChanged);
// A file or the archive outgrows what the archive's 32-bit sizes and offsets (or its 16-bit
// entry count) can describe.
TESSARY_ZIP_EXCEPTION(EArchiveTooLarge);

#undef TESSARY_ZIP_EXCEPTION

}  // namespace tessary
