#pragma once

namespace platform::com::detail {

// Whether the calling thread may use COM: it joined an apartment, or the multithreaded one exists.
bool ThreadInApartment();

}  // namespace platform::com::detail
