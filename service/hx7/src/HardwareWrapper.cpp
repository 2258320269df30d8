/*
 * Decodes a camera's panel, offsets and rotation from an ACPI location buffer into m_info, once,
 * at construction.
 */
#include "hx7/HardwareWrapper.h"

#include "kiv/ScopeLog.h"

namespace hx7 {

namespace {
constexpr int32_t kNoPanel = 6;
}

HardwareWrapper::HardwareWrapper(const ACPI_PLD_BUFFER& pld) {
    kiv::ScopeLog log("hx7::HardwareWrapper::HardwareWrapper(const ACPI_PLD_BUFFER&)");
    m_info = {};
    m_info.panel = (pld[8] >> 3) & 0x7;  // bits 67-69
    // Returning here leaves the offsets and the rotation at zero.
    if (m_info.panel == kNoPanel) {
        TQ_LOG(tqsdk::LOG_DEBUG, "ACPI has no info about canera location - returning 0 as unknown");
        return;
    }
    m_info.offsetY = pld[16] | (pld[17] << 8);  // bits 128-143
    m_info.offsetX = pld[18] | (pld[19] << 8);  // bits 144-159
    int32_t steps = (pld[14] >> 3) & 0xF;       // bits 115-118, in 45-degree steps
    // Four bits can hold 8 to 15, a full turn or more; those count as unrotated.
    if (steps > 7) steps = 0;
    // Half-way positions fall to the lower right angle.
    m_info.rotation = steps / 2 * 90;
    TQ_LOG(tqsdk::LOG_DEBUG, "ACPI reports location (%d,%d) rotated by %d degrees", m_info.offsetX, m_info.offsetY,
           m_info.rotation);
}

}  // namespace hx7
