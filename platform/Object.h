#pragma once

namespace tessary {

// Common root of the library's polymorphic objects, so that the object lists can own and free
// any of them through one pointer type.
class TObject {
  public:
    TObject() = default;
    TObject(const TObject&) = default;
    TObject& operator=(const TObject&) = default;
    virtual ~TObject() = default;
};

}  // namespace tessary
