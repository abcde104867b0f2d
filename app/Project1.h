#pragma once

#include <string>

namespace tessary {

class TForm1;

// The password gate's flags for this run: the right master password was given (or one was just
// set), and whether a password was stored when the main window was first shown (1) or not (0).
extern bool PasswordOK;
extern int PasswordMode;

// The program: the command-line unlock when the first argument is a path, otherwise the main
// window behind the password gate. Returns the process's exit code.
int ProgramMain(int argc, char** argv);

// The command-line mode with a main window that is never shown: the prompt, whose OK button
// reads "Unlock", unlocks path with the right password. Returns 0 when the archive was
// unlocked, 1 otherwise.
int RunCommandLineMode(TForm1& form, const std::string& path);

}  // namespace tessary
