/*
 * Builds shell command lines for the external archivers unzip, 7zz and bsdtar and runs them
 * through RunCommand, either to test an archive or to extract it. Every path and password goes
 * through ShellQuote before it joins a line. PeerProgram gives the name that is used both for the
 * installation check and in failure messages, and ExpectPeerTestsPass skips any peer that is not
 * on the PATH.
 */
#include "support/Peers.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace tessary::test {

const char* PeerProgram(TPeer peer) {
    switch (peer) {
        case TPeer::Unzip:
            return "unzip";
        case TPeer::SevenZip:
            return "7zz";
        case TPeer::Bsdtar:
            return "bsdtar";
    }
    // Reached only for a value outside the three enumerators.
    return "";
}

bool HavePeer(TPeer peer) {
    return HaveProgram(PeerProgram(peer));
}

CommandResult PeerTest(TPeer peer, const std::string& archive, const std::string& password) {
    const std::string a = ShellQuote(archive);
    const std::string pw = ShellQuote(password);
    switch (peer) {
        case TPeer::Unzip:
            // unzip gets -P only for a non-empty password.
            return RunCommand("unzip -t " + (password.empty() ? "" : "-P " + pw + " ") + a);
        case TPeer::SevenZip:
            // With an empty password this becomes -p'', which is still a password on the command
            // line.
            return RunCommand("7zz t -bd -p" + pw + " " + a);
        case TPeer::Bsdtar:
            // RunCommand appends 2>&1 after this redirect, so stderr follows stdout to /dev/null;
            // only the exit code carries the result.
            return RunCommand("bsdtar -tf " + a + (password.empty() ? "" : " --passphrase " + pw) +
                              " >/dev/null");
    }
    // A default CommandResult, so exitCode is -1 and output is empty.
    return {};
}

CommandResult PeerExtract(TPeer peer, const std::string& archive, const std::string& dest,
                          const std::string& password) {
    // The throwing overload: a folder that cannot be created raises before any peer runs.
    std::filesystem::create_directories(dest);
    const std::string a = ShellQuote(archive);
    const std::string pw = ShellQuote(password);
    const std::string d = ShellQuote(dest);
    switch (peer) {
        case TPeer::Unzip:
            return RunCommand("unzip -q " + (password.empty() ? "" : "-P " + pw + " ") + a +
                              " -d " + d);
        case TPeer::SevenZip:
            return RunCommand("7zz x -bd -y -p" + pw + " -o" + d + " " + a);
        case TPeer::Bsdtar:
            return RunCommand("bsdtar -xf " + a + (password.empty() ? "" : " --passphrase " + pw) +
                              " -C " + d);
    }
    return {};
}

void ExpectPeerTestsPass(const std::string& archive, const std::string& password) {
    // bsdtar is left out, so only unzip and 7zz are checked.
    for (TPeer peer : {TPeer::Unzip, TPeer::SevenZip}) {
        if (!HavePeer(peer)) continue;
        const CommandResult r = PeerTest(peer, archive, password);
        EXPECT_EQ(r.exitCode, 0) << PeerProgram(peer) << ": " << r.output.substr(0, 2000);
        if (peer == TPeer::SevenZip) {
            // 7zz must also print its success line, not just exit with 0.
            EXPECT_NE(r.output.find("Everything is Ok"), std::string::npos)
                << r.output.substr(0, 2000);
        }
    }
}

}  // namespace tessary::test
