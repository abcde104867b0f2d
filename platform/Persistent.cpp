/*
 * Copies state by double dispatch: Assign hands the work to the source's AssignTo, whose base
 * version raises EConvertError naming both dynamic types.
 */
#include "platform/Persistent.h"

#include <typeinfo>

#include "platform/Exceptions.h"

namespace tessary {

void TPersistent::Assign(const TPersistent& source) {
    source.AssignTo(*this);
}

void TPersistent::AssignTo(TPersistent& dest) const {
    throw EConvertError(std::string("Cannot assign a ") + typeid(*this).name() + " to a " +
                        typeid(dest).name());
}

}  // namespace tessary
