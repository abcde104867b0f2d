#pragma once

#include <string>
#include <vector>

#include "platform/Persistent.h"

namespace tessary {

// An ordered list of text lines, used for the file and pattern lists of the components.
class TStrings : public TPersistent {
  public:
    TStrings() = default;
    TStrings(std::initializer_list<std::string> lines) : lines_(lines) {}

    int Count() const { return static_cast<int>(lines_.size()); }
    const std::string& operator[](int index) const;
    std::string& operator[](int index);
    int Add(const std::string& line);
    void Insert(int index, const std::string& line);
    void Delete(int index);
    void Clear() { lines_.clear(); }
    // Position of the first line equal to text (letter case ignored for ASCII), -1 when absent.
    int IndexOf(const std::string& text) const;
    // All lines, each followed by a line feed; SetText splits at CR, LF or CR LF.
    std::string Text() const;
    void SetText(const std::string& text);

    void Assign(const TPersistent& source) override;

    auto begin() const { return lines_.begin(); }
    auto end() const { return lines_.end(); }

  private:
    void CheckIndex(int index, int limit) const;
    std::vector<std::string> lines_;
};

}  // namespace tessary
