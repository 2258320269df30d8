// Costs paid on every service call (an interface fetched from the global interface table, as the
// client holders do) and on every frame (the metadata arrays built, copied by the client and freed).

#include <benchmark/benchmark.h>

#include <cstring>

#include "platform/comobject.h"
#include "platform/comptr.h"
#include "platform/comsafearray.h"

namespace {

// Adds no interface or work of its own, so the timing reflects the table rather than the object.
class Plain final : public platform::com::Object<IUnknown> {};

void BM_GitFetchPerCall(benchmark::State& state) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    ATL::CComPtr<IGlobalInterfaceTable> git;
    git.CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER);
    ATL::CComPtr<IUnknown> object;
    // Attach takes over the new object's reference without adding another.
    object.Attach(new Plain());
    DWORD cookie = 0;
    git->RegisterInterfaceInGlobal(object, IID_IUnknown, &cookie);
    for (auto _ : state) {
        // Nested inside the initialization above, so the matching CoUninitialize only lowers a
        // count and COM is not torn down in each iteration.
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        ATL::CComPtr<IGlobalInterfaceTable> table;
        table.CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER);
        IUnknown* fetched = nullptr;
        table->GetInterfaceFromGlobal(cookie, IID_IUnknown, reinterpret_cast<void**>(&fetched));
        // The table pointer must be released while this iteration's COM initialization still
        // holds.
        table = nullptr;
        benchmark::DoNotOptimize(fetched);
        CoUninitialize();
        fetched->Release();
    }
    git->RevokeInterfaceFromGlobal(cookie);
    // Cleared by hand because its destructor would run only after CoUninitialize.
    git = nullptr;
    CoUninitialize();
}
BENCHMARK(BM_GitFetchPerCall);

// Detach hands the array to the variant, so the caller must free it with VariantClear.
VARIANT Bytes(const BYTE* data, ULONG size) {
    ATL::CComSafeArray<BYTE> bytes(size);
    std::memcpy(&bytes[0], data, size);
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_ARRAY | VT_UI1;
    v.parray = bytes.Detach();
    return v;
}

// Takes over the elements.
VARIANT List(VARIANT* elements, ULONG count) {
    ATL::CComSafeArray<VARIANT> list(count);
    for (ULONG i = 0; i < count; ++i) {
        list.SetAt(static_cast<LONG>(i), elements[i]);
        // The list holds its own copy by now; clearing the source avoids a leak and leaves the
        // caller's element empty.
        VariantClear(&elements[i]);
    }
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_ARRAY | VT_VARIANT;
    v.parray = list.Detach();
    return v;
}

// Three planes of 40 bytes and three property groups of four 8-byte entries.
void BM_FrameMetadataBuildCopyClear(benchmark::State& state) {
    const BYTE record[40] = {};
    for (auto _ : state) {
        VARIANT planes[3];
        for (auto& p : planes) p = Bytes(record, 40);
        VARIANT groups[3];
        for (auto& g : groups) {
            VARIANT entries[4];
            for (auto& e : entries) e = Bytes(record, 8);
            g = List(entries, 4);
        }
        // The planes make 3 byte arrays and a list, the groups 12 byte arrays, 3 lists and an
        // outer list: 20 arrays in all, which the copy below duplicates.
        VARIANT meta[2] = {List(planes, 3), List(groups, 3)};
        VARIANT copies[2];
        for (int i = 0; i < 2; ++i) {
            // VariantCopy first clears its destination, so that must be a valid variant and not
            // stack garbage.
            VariantInit(&copies[i]);
            VariantCopy(&copies[i], &meta[i]);
        }
        benchmark::DoNotOptimize(copies);
        for (int i = 0; i < 2; ++i) {
            VariantClear(&copies[i]);
            VariantClear(&meta[i]);
        }
    }
}
BENCHMARK(BM_FrameMetadataBuildCopyClear);

}  // namespace
