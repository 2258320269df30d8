// Apartments: each thread's kind and initialisation count, and the number of threads in the
// multithreaded apartment, which keeps that apartment (and the implicit membership of threads that
// never initialised) alive.

#include <atomic>

#include "apartment_internal.h"
#include "platform/com.h"

namespace {

std::atomic<int> g_mtaThreads{0};
std::atomic<uint64_t> g_mtaEpoch{0};

void LeaveMta() {
    if (g_mtaThreads.fetch_sub(1) == 1) g_mtaEpoch.fetch_add(1);
}

struct ThreadApartment {
    int count = 0;
    bool multithreaded = false;

    // A thread that ends without its last CoUninitialize leaves the apartment all the same.
    ~ThreadApartment() {
        if (count > 0 && multithreaded) LeaveMta();
    }
};

thread_local ThreadApartment t_apartment;

constexpr DWORD kKnownFlags =
    COINIT_APARTMENTTHREADED | COINIT_MULTITHREADED | COINIT_DISABLE_OLE1DDE | COINIT_SPEED_OVER_MEMORY;

}  // namespace

namespace platform::com::detail {

bool ThreadInApartment() { return t_apartment.count > 0 || g_mtaThreads.load() > 0; }

uint64_t MtaEpoch() { return g_mtaEpoch.load(); }

}  // namespace platform::com::detail

HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit) {
    if (pvReserved || (dwCoInit & ~kKnownFlags)) return E_INVALIDARG;
    const bool multithreaded = (dwCoInit & COINIT_APARTMENTTHREADED) == 0;
    ThreadApartment& self = t_apartment;
    if (self.count > 0) {
        if (self.multithreaded != multithreaded) return RPC_E_CHANGED_MODE;
        ++self.count;
        return S_FALSE;
    }
    self.count = 1;
    self.multithreaded = multithreaded;
    if (multithreaded) g_mtaThreads.fetch_add(1);
    return S_OK;
}

void CoUninitialize() {
    ThreadApartment& self = t_apartment;
    if (self.count == 0) return;  // unbalanced: nothing to undo
    if (--self.count == 0 && self.multithreaded) LeaveMta();
}

HRESULT CoGetApartmentType(APTTYPE* pAptType, APTTYPEQUALIFIER* pAptQualifier) {
    if (!pAptType || !pAptQualifier) return E_INVALIDARG;
    const ThreadApartment& self = t_apartment;
    if (self.count > 0) {
        *pAptType = self.multithreaded ? APTTYPE_MTA : APTTYPE_STA;
        *pAptQualifier = APTTYPEQUALIFIER_NONE;
        return S_OK;
    }
    if (g_mtaThreads.load() > 0) {
        *pAptType = APTTYPE_MTA;
        *pAptQualifier = APTTYPEQUALIFIER_IMPLICIT_MTA;
        return S_OK;
    }
    *pAptType = APTTYPE_CURRENT;
    *pAptQualifier = APTTYPEQUALIFIER_NONE;
    return CO_E_NOTINITIALIZED;
}
