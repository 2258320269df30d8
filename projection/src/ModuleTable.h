// The module's exported table: four entries 640 bytes apart, the first exported as the data
// symbol the session looks up.
#pragma once

#include <cstdint>

#include "kzt/KZTSession.h"

namespace kzt::projection {

// An entry and the eight zero bytes after it.
struct alignas(8) TableSlot {
    KZTSessionService::DLLExportTable entry;
    uint8_t gap[8];
};
static_assert(sizeof(TableSlot) == 640);

}  // namespace kzt::projection

// In memory MX820, M710, M530, M710 Enhanced; chained MX820, M530, M710, M710 Enhanced.
extern "C" KZT_EXPORT constinit const kzt::projection::TableSlot KZTDLLExportTable[4];
