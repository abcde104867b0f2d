#pragma once

#include "platform/Object.h"

namespace tessary {

// Base of objects that can copy their state from one another. Assign asks the source to copy
// itself over when this class does not know the source's class.
class TPersistent : public TObject {
  public:
    virtual void Assign(const TPersistent& source);

  protected:
    virtual void AssignTo(TPersistent& dest) const;
};

}  // namespace tessary
