/*
 * Makes and frees the bytes behind a buffer pool. MakeSection and MakeHeap need the bytes field
 * set beforehand and fill in the rest; what they obtained before a failure stays in the struct for
 * the destructor to free.
 */
#include "PoolMemory.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/rpc.h"
#include "platform/shm.h"

namespace kiv::pool {

namespace {

constexpr char16_t kSectionSddl[] = u"D:P(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)(A;OICI;GA;;;IU)";

}  // namespace

PoolMemory::~PoolMemory() {
    // The mapping handle tells which kind of memory this is. If mapping the view failed, data is
    // still null and just the handle is closed.
    if (mapping) {
        if (data) UnmapViewOfFile(data);
        CloseHandle(mapping);
    } else {
        std::free(data);
    }
}

HRESULT MakeSection(PoolMemory& memory) {
    UUID uuid;
    if (UuidCreate(&uuid) != RPC_S_OK) return E_FAIL;
    RPC_WSTR text = nullptr;
    if (UuidToStringW(&uuid, &text) != RPC_S_OK) return E_FAIL;
    std::u16string name = u"Global\\";
    name += text;
    RpcStringFreeW(&text);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kSectionSddl, SDDL_REVISION_1, &descriptor, nullptr))
        return E_FAIL;
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
    // The high size word is 0, so bytes must fit in 32 bits; CZtBufferPoolMavo::Initialize refuses
    // more.
    HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, &attributes, PAGE_READWRITE, 0,
                                        static_cast<DWORD>(memory.bytes), name.c_str());
    // Read before LocalFree can overwrite it. Creation returns a valid handle even when the name
    // existed, so this code alone tells the two apart.
    const DWORD error = GetLastError();
    LocalFree(descriptor);
    if (!mapping) return E_FAIL;
    memory.mapping = mapping;
    // A fresh name that exists already is someone else's section: never hand it out as ours.
    if (error == ERROR_ALREADY_EXISTS) return E_FAIL;
    memory.data = static_cast<BYTE*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, static_cast<SIZE_T>(memory.bytes)));
    if (!memory.data) return E_FAIL;
    std::memset(memory.data, 0, static_cast<size_t>(memory.bytes));
    memory.name = std::move(name);
    return S_OK;
}

HRESULT MakeHeap(PoolMemory& memory) {
    memory.data = static_cast<BYTE*>(std::calloc(static_cast<size_t>(memory.bytes), 1));
    if (!memory.data) return E_OUTOFMEMORY;
    memory.name = u"malloc";
    return S_OK;
}

}  // namespace kiv::pool
