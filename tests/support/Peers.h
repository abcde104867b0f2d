#pragma once

#include <string>

#include "support/TestSupport.h"

namespace tessary::test {

// The independent archivers that check what we write and write what we read.
enum class TPeer { Unzip, SevenZip, Bsdtar };

// The peer's program name ("unzip", "7zz", "bsdtar").
const char* PeerProgram(TPeer peer);
// True when the peer is installed.
bool HavePeer(TPeer peer);
// The peer's own test of every entry of the archive, with the password when one is given (7zz
// is always handed one, so that it never waits for an answer on the terminal).
CommandResult PeerTest(TPeer peer, const std::string& archive, const std::string& password = "");
// Extracts the whole archive with the peer into dest, which is created first.
CommandResult PeerExtract(TPeer peer, const std::string& archive, const std::string& dest,
                          const std::string& password = "");

// unzip and 7zz, those installed, test every entry of the archive and find no fault.
void ExpectPeerTestsPass(const std::string& archive, const std::string& password = "");

}  // namespace tessary::test
