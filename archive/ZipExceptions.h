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

#undef TESSARY_ZIP_EXCEPTION

}  // namespace tessary
