/*
 * Maps button sets to their answers and their text, parses dialog filter strings, and implements a
 * headless user interface that writes each request to a stream and answers it without waiting.
 * UiServices returns the installed service through an atomic pointer, falling back to a headless
 * one built on first use. SetUiServices swaps a service in and returns the previous one, so a
 * caller can restore it later.
 */
#include "platform/UiServices.h"

#include <algorithm>
#include <atomic>
#include <iostream>
#include <ostream>

namespace tessary {

std::vector<TModalResult> AnswersOf(TMsgButtons buttons) {
    using R = TModalResult;
    switch (buttons) {
        case TMsgButtons::mbOK:
            return {R::mrOk};
        case TMsgButtons::mbOKCancel:
            return {R::mrOk, R::mrCancel};
        case TMsgButtons::mbYesNo:
            return {R::mrYes, R::mrNo};
        case TMsgButtons::mbYesNoCancel:
            return {R::mrYes, R::mrNo, R::mrCancel};
        case TMsgButtons::mbYesNoAll:
            return {R::mrYes, R::mrNo, R::mrYesToAll, R::mrNoToAll};
        case TMsgButtons::mbRetryCancel:
            return {R::mrRetry, R::mrCancel};
        case TMsgButtons::mbAbortRetryIgnore:
            return {R::mrAbort, R::mrRetry, R::mrIgnore};
    }
    // Reached only for a value outside the named enumerators, which is treated as a plain OK box.
    return {R::mrOk};
}

bool Offers(TMsgButtons buttons, TModalResult answer) {
    const auto answers = AnswersOf(buttons);
    return std::find(answers.begin(), answers.end(), answer) != answers.end();
}

TModalResult SafeAnswer(TMsgButtons buttons) {
    // Cancel is preferred over No, and No over Abort: YesNoCancel answers Cancel, YesNoAll answers
    // No, AbortRetryIgnore answers Abort and OK answers OK.
    for (TModalResult safe : {TModalResult::mrCancel, TModalResult::mrNo, TModalResult::mrAbort}) {
        if (Offers(buttons, safe)) return safe;
    }
    return TModalResult::mrOk;
}

const char* ModalResultText(TModalResult answer) {
    switch (answer) {
        case TModalResult::mrNone:
            return "";
        case TModalResult::mrOk:
            return "OK";
        case TModalResult::mrCancel:
            return "Cancel";
        case TModalResult::mrAbort:
            return "Abort";
        case TModalResult::mrRetry:
            return "Retry";
        case TModalResult::mrIgnore:
            return "Ignore";
        case TModalResult::mrYes:
            return "Yes";
        case TModalResult::mrNo:
            return "No";
        case TModalResult::mrYesToAll:
            return "Yes to all";
        case TModalResult::mrNoToAll:
            return "No to all";
    }
    return "";
}

std::vector<TFileDialogFilter> ParseDialogFilter(const std::string& filter) {
    if (filter.empty()) return {};
    std::vector<std::string> parts;
    // Splits at every bar and keeps empty pieces, so "a||b" gives three parts.
    for (size_t start = 0;;) {
        const size_t bar = filter.find('|', start);
        if (bar == std::string::npos) {
            parts.push_back(filter.substr(start));
            break;
        }
        parts.push_back(filter.substr(start, bar - start));
        start = bar + 1;
    }
    std::vector<TFileDialogFilter> result;
    for (size_t i = 0; i < parts.size(); i += 2) {
        // Parts are read as a description then a pattern. A pair with both empty is dropped, and
        // an odd last description gets an empty pattern, so "Text|*.txt|All" gives two entries,
        // the second with no pattern.
        if (parts[i].empty() && (i + 1 >= parts.size() || parts[i + 1].empty())) continue;
        result.push_back({parts[i], i + 1 < parts.size() ? parts[i + 1] : std::string()});
    }
    return result;
}

namespace {

void WriteHeading(std::ostream& out, const std::string& caption) {
    if (!caption.empty()) out << caption << ": ";
}

}  // namespace

THeadlessUiServices::THeadlessUiServices() : out_(&std::cerr) {}

TModalResult THeadlessUiServices::ShowMessageBox(const std::string& text,
                                                 const std::string& caption, TMsgButtons buttons,
                                                 TMsgIcon /*icon*/) {
    const TModalResult answer = SafeAnswer(buttons);
    WriteHeading(*out_, caption);
    *out_ << text;
    // A plain OK box prints only the text; other boxes print, for example, "Save: Keep?
    // [Yes/No/Cancel] -> Cancel".
    if (buttons != TMsgButtons::mbOK) {
        *out_ << " [";
        const char* separator = "";
        for (TModalResult offered : AnswersOf(buttons)) {
            *out_ << separator << ModalResultText(offered);
            separator = "/";
        }
        *out_ << "] -> " << ModalResultText(answer);
    }
    *out_ << std::endl;
    return answer;
}

std::optional<std::string> THeadlessUiServices::OpenFileDialog(const TOpenFileRequest& request) {
    WriteHeading(*out_, request.title);
    *out_ << "no file can be chosen without a user interface; cancelled" << std::endl;
    return std::nullopt;
}

std::optional<std::string> THeadlessUiServices::SelectFolderDialog(
    const TSelectFolderRequest& request) {
    WriteHeading(*out_, request.title);
    *out_ << "no folder can be chosen without a user interface; cancelled" << std::endl;
    return std::nullopt;
}

std::optional<std::string> THeadlessUiServices::InputText(const TTextRequest& request) {
    // The prompt is shown; a default text never is, since it may be a secret.
    WriteHeading(*out_, request.caption);
    *out_ << request.prompt << " [no input without a user interface; cancelled]" << std::endl;
    return std::nullopt;
}

namespace {

THeadlessUiServices& DefaultServices() {
    // Built on first use, at most once even when threads race to it.
    static THeadlessUiServices services;
    return services;
}

std::atomic<TUiServices*> currentServices{nullptr};

}  // namespace

TUiServices& UiServices() {
    // The stored pointer is not owned, so an installed service must outlive its use here.
    TUiServices* services = currentServices.load();
    return services ? *services : DefaultServices();
}

TUiServices* SetUiServices(TUiServices* services) {
    TUiServices* previous = currentServices.exchange(services);
    // Installing nullptr brings back the default, and the previous value is never null, so it can
    // be passed straight back to restore.
    return previous ? previous : &DefaultServices();
}

}  // namespace tessary
