#pragma once

#include "platform/com.h"

namespace platform::com::detail {

// The class object of CLSID_StdGlobalInterfaceTable, without a reference to release.
IClassFactory* GlobalInterfaceTableFactory();

}  // namespace platform::com::detail
