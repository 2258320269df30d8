#pragma once

#include <cstdint>

namespace platform::com::detail {

// Whether the calling thread may use COM: it joined an apartment, or the multithreaded one exists.
bool ThreadInApartment();
// Counts the ends of the multithreaded apartment (its last thread leaving); proxies made before an
// end answer RPC_E_DISCONNECTED.
uint64_t MtaEpoch();

}  // namespace platform::com::detail
