// The process's COM security call.

#include <atomic>

#include "platform/comsecurity.h"

namespace {

std::atomic<bool> g_securitySet{false};

// An absolute descriptor whose parts are all valid and whose access list is present and not null.
bool usableDescriptor(PSECURITY_DESCRIPTOR descriptor) {
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    return GetSecurityDescriptorControl(descriptor, &control, &revision) && !(control & SE_SELF_RELATIVE) &&
           IsValidSecurityDescriptor(descriptor) && GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) &&
           present && dacl;
}

}  // namespace

HRESULT CoInitializeSecurity(PSECURITY_DESCRIPTOR descriptor, LONG authServices, void* authServiceList, void*,
                             DWORD authnLevel, DWORD impLevel, void*, DWORD, void*) {
    if (descriptor && !usableDescriptor(descriptor)) return E_INVALIDARG;
    if (authServices != -1 || authServiceList || authnLevel > 6 || impLevel > 4) return E_INVALIDARG;
    if (g_securitySet.exchange(true)) return RPC_E_TOO_LATE;
    return S_OK;
}
