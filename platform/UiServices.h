#pragma once

#include <atomic>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace tessary {

// The buttons of a message box.
enum class TMsgButtons {
    mbOK,
    mbOKCancel,
    mbYesNo,
    mbYesNoCancel,
    mbYesNoAll,  // Yes, No, Yes to all, No to all
    mbRetryCancel,
    mbAbortRetryIgnore,
};

// The answer of a message box: the button chosen. mrNone only when a box could not be shown.
enum class TModalResult {
    mrNone,
    mrOk,
    mrCancel,
    mrAbort,
    mrRetry,
    mrIgnore,
    mrYes,
    mrNo,
    mrYesToAll,
    mrNoToAll,
};

enum class TMsgIcon { miNone, miInformation, miWarning, miError, miQuestion };

enum class TCursorKind { crDefault, crHourGlass };

// The answers a box offers, in the order of its buttons.
std::vector<TModalResult> AnswersOf(TMsgButtons buttons);
bool Offers(TMsgButtons buttons, TModalResult answer);
// The answer that changes nothing: OK for a box with only OK, otherwise Cancel when offered,
// else No, else Abort.
TModalResult SafeAnswer(TMsgButtons buttons);
// "OK", "Cancel", "Yes", "No", "Yes to all", ...; "" for mrNone.
const char* ModalResultText(TModalResult answer);

// One entry of a file dialog filter.
struct TFileDialogFilter {
    std::string description;  // "Zip Files (*.ZIP)"
    std::string patterns;     // "*.zip", several separated by ";"
};
// Splits a filter of the form "description|patterns|description|patterns..."; a description
// without patterns gets none.
std::vector<TFileDialogFilter> ParseDialogFilter(const std::string& filter);

struct TOpenFileRequest {
    std::string title;
    std::string filter;         // as ParseDialogFilter reads it
    std::string initialFolder;  // empty: the implementation's choice
};

struct TSelectFolderRequest {
    std::string title;
    std::string initialFolder;
    bool allowCreate = false;  // the user may make a new folder (after confirming it)
};

struct TTextRequest {
    std::string caption;
    std::string prompt;
    std::string defaultText;
    bool hidden = false;  // password entry: the text is not shown, echoed or logged
};

// Everything through which code below the GUI reaches the user. The GUI installs its own
// implementation; without one the headless implementation answers. A job (a component's call,
// a lock) can be handed its own services; UiServices() is the default of those that are not.
//
// Threads: ProcessMessages only ever lets the calling thread's own user interface run, so it
// does nothing on a thread that has none (a worker). The other calls are made on the thread of
// the job that asks; services meant for a job on a worker thread hand the question to the
// window's thread and wait for its answer there (see the window's implementation).
class TUiServices {
  public:
    virtual ~TUiServices() = default;

    // Lets the user interface handle pending events (repaint, input) during long work.
    virtual void ProcessMessages() = 0;
    // Shows text in a modal box and returns the button chosen, one that buttons offers.
    virtual TModalResult ShowMessageBox(const std::string& text, const std::string& caption,
                                        TMsgButtons buttons, TMsgIcon icon = TMsgIcon::miNone) = 0;
    virtual TCursorKind ScreenCursor() const = 0;
    virtual void SetScreenCursor(TCursorKind cursor) = 0;
    // The chosen existing file, or nothing when the user cancelled.
    virtual std::optional<std::string> OpenFileDialog(const TOpenFileRequest& request) = 0;
    // The chosen folder, or nothing when the user cancelled.
    virtual std::optional<std::string> SelectFolderDialog(const TSelectFolderRequest& request) = 0;
    // The text entered, or nothing when the user cancelled.
    virtual std::optional<std::string> InputText(const TTextRequest& request) = 0;
};

// No user at all: the pump does nothing, a message box is written to the given stream (standard
// error by default) and answered with SafeAnswer, dialogs and prompts are noted there and
// answered as cancelled. The cursor is only remembered.
class THeadlessUiServices : public TUiServices {
  public:
    THeadlessUiServices();
    explicit THeadlessUiServices(std::ostream& out) : out_(&out) {}

    void ProcessMessages() override {}
    TModalResult ShowMessageBox(const std::string& text, const std::string& caption,
                                TMsgButtons buttons, TMsgIcon icon = TMsgIcon::miNone) override;
    TCursorKind ScreenCursor() const override { return cursor_.load(); }
    void SetScreenCursor(TCursorKind cursor) override { cursor_.store(cursor); }
    std::optional<std::string> OpenFileDialog(const TOpenFileRequest& request) override;
    std::optional<std::string> SelectFolderDialog(const TSelectFolderRequest& request) override;
    std::optional<std::string> InputText(const TTextRequest& request) override;

  private:
    std::ostream* out_;
    // Components on several threads may share these services (the process-wide default).
    std::atomic<TCursorKind> cursor_{TCursorKind::crDefault};
};

// The implementation in use; the process-wide headless one until another is installed.
TUiServices& UiServices();
// Installs services (not owned; it must outlive its use), or the headless default for nullptr.
// Returns the implementation that was in use before.
TUiServices* SetUiServices(TUiServices* services);

// Installs an implementation for its lifetime and then puts the previous one back.
class TUiServicesScope {
  public:
    explicit TUiServicesScope(TUiServices& services) : previous_(SetUiServices(&services)) {}
    ~TUiServicesScope() { SetUiServices(previous_); }
    TUiServicesScope(const TUiServicesScope&) = delete;
    TUiServicesScope& operator=(const TUiServicesScope&) = delete;

  private:
    TUiServices* previous_;
};

// Shows a cursor for its lifetime and then the one that was shown before, through the given
// services or UiServices().
class TScreenCursorScope {
  public:
    explicit TScreenCursorScope(TCursorKind cursor) : TScreenCursorScope(UiServices(), cursor) {}
    TScreenCursorScope(TUiServices& services, TCursorKind cursor)
        : services_(services), previous_(services_.ScreenCursor()) {
        services_.SetScreenCursor(cursor);
    }
    ~TScreenCursorScope() { services_.SetScreenCursor(previous_); }
    TScreenCursorScope(const TScreenCursorScope&) = delete;
    TScreenCursorScope& operator=(const TScreenCursorScope&) = delete;

  private:
    TUiServices& services_;
    TCursorKind previous_;
};

}  // namespace tessary
