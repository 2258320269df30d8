#pragma once
// The camera's driver transform plug-in: its class and the pass-through switch a client turns on.

#include "platform/unknown.h"

struct IMft0 : IUnknown {
    virtual HRESULT EnablePassThrough() = 0;
    virtual HRESULT DisablePassThrough() = 0;
    // Always S_OK; writes 0 or 1 when the pointer is not null.
    virtual HRESULT IsPassThroughEnabled(long* pIsEnabled) = 0;

protected:
    ~IMft0() = default;
};
HX_DEFINE_IID(IMft0, 0xF3CE6E4B, 0x3154, 0x4069, 0x9A, 0x93, 0xF3, 0x3E, 0xB5, 0x42, 0xC6, 0x75);

inline constexpr CLSID CLSID_Mft0 = {0x590620BE, 0x78DD, 0x4D53, {0xBF, 0x61, 0x2B, 0x57, 0x54, 0x73, 0x97, 0x90}};
inline constexpr GUID LIBID_QuorinTavrix3DcameraPluginLib = {
    0xC337BD80, 0x9B21, 0x49B5, {0xB4, 0x7E, 0x7C, 0x74, 0x70, 0x93, 0x2E, 0xD6}};
