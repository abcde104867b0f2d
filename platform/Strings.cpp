/*
 * Implements a bounds-checked list of lines: CheckIndex raises EListError for any index outside
 * 0..limit, and each caller chooses the limit.
 */
#include "platform/Strings.h"

#include "platform/Exceptions.h"
#include "platform/TextUtil.h"

namespace tessary {

void TStrings::CheckIndex(int index, int limit) const {
    if (index < 0 || index > limit)
        throw EListError("List index out of bounds (" + std::to_string(index) + ")");
}

const std::string& TStrings::operator[](int index) const {
    CheckIndex(index, Count() - 1);
    return lines_[static_cast<size_t>(index)];
}

std::string& TStrings::operator[](int index) {
    CheckIndex(index, Count() - 1);
    return lines_[static_cast<size_t>(index)];
}

int TStrings::Add(const std::string& line) {
    lines_.push_back(line);
    return Count() - 1;
}

void TStrings::Insert(int index, const std::string& line) {
    // Count is allowed here, so Insert(Count(), s) appends.
    CheckIndex(index, Count());
    lines_.insert(lines_.begin() + index, line);
}

void TStrings::Delete(int index) {
    CheckIndex(index, Count() - 1);
    lines_.erase(lines_.begin() + index);
}

int TStrings::IndexOf(const std::string& text) const {
    for (int i = 0; i < Count(); ++i)
        if (SameText(lines_[static_cast<size_t>(i)], text)) return i;
    return -1;
}

std::string TStrings::Text() const {
    std::string out;
    for (const auto& l : lines_) {
        out += l;
        out += '\n';
    }
    return out;
}

void TStrings::SetText(const std::string& text) {
    lines_.clear();
    std::string cur;
    // A CR followed by LF ends one line, not two: a\r\nb gives ["a", "b"], while a\r\rb gives
    // ["a", "", "b"].
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' || c == '\n') {
            lines_.push_back(cur);
            cur.clear();
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            cur += c;
        }
    }
    // Only a non-empty tail is kept, so text ending in a break adds no empty last line, and Text()
    // output splits back into the same lines.
    if (!cur.empty()) lines_.push_back(cur);
}

void TStrings::Assign(const TPersistent& source) {
    if (const auto* s = dynamic_cast<const TStrings*>(&source)) {
        lines_ = s->lines_;
        return;
    }
    // A source of another class falls back to the base, which asks the source's AssignTo and
    // raises EConvertError unless that class overrides it.
    TPersistent::Assign(source);
}

}  // namespace tessary
