// Per-thread apartment results. Every case runs on fresh threads, so no thread starts in an apartment.

#include <gtest/gtest.h>

#include <thread>

#include "platform/com.h"

namespace {

// Runs f on a new thread and waits for it.
template <class F>
void OnThread(F f) {
    std::thread(f).join();
}

struct ApartmentState {
    HRESULT hr;
    APTTYPE type;
    APTTYPEQUALIFIER qualifier;
};

ApartmentState Current() {
    ApartmentState s{};
    s.hr = CoGetApartmentType(&s.type, &s.qualifier);
    return s;
}

}  // namespace

TEST(Apartment, NestedCallsOfOneKindAreCountedAndTheOtherKindRefused) {
    struct Case {
        DWORD first;
        DWORD other;
        APTTYPE type;
    };
    const Case cases[] = {
        {COINIT_MULTITHREADED, COINIT_APARTMENTTHREADED, APTTYPE_MTA},
        {COINIT_APARTMENTTHREADED, COINIT_MULTITHREADED, APTTYPE_STA},
        {COINIT_MULTITHREADED | COINIT_DISABLE_OLE1DDE, COINIT_APARTMENTTHREADED, APTTYPE_MTA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        OnThread([&] {
            EXPECT_EQ(Current().hr, CO_E_NOTINITIALIZED);
            EXPECT_EQ(CoInitializeEx(nullptr, c.first), S_OK);
            EXPECT_EQ(CoInitializeEx(nullptr, c.first), S_FALSE);
            EXPECT_EQ(CoInitializeEx(nullptr, c.other), RPC_E_CHANGED_MODE);  // counts nothing
            EXPECT_EQ(Current().type, c.type);
            CoUninitialize();
            EXPECT_EQ(Current().hr, S_OK);  // one call still stands
            EXPECT_EQ(Current().type, c.type);
            CoUninitialize();
            EXPECT_EQ(Current().hr, CO_E_NOTINITIALIZED);
            CoUninitialize();  // unbalanced: ignored
            // Once left, the thread may join the other kind.
            EXPECT_EQ(CoInitializeEx(nullptr, c.other), S_OK);
            CoUninitialize();
        });
    }
}

TEST(Apartment, ThreadsAreIndependent) {
    OnThread([] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        OnThread([] {
            // The other thread's single-threaded apartment is not this thread's.
            EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
            CoUninitialize();
        });
        CoUninitialize();
    });
}

TEST(Apartment, UninitialisedThreadsJoinTheMultithreadedApartmentWhileItExists) {
    OnThread([] { EXPECT_EQ(Current().hr, CO_E_NOTINITIALIZED); });
    OnThread([] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        OnThread([] {
            ApartmentState s = Current();
            EXPECT_EQ(s.hr, S_OK);
            EXPECT_EQ(s.type, APTTYPE_MTA);
            EXPECT_EQ(s.qualifier, APTTYPEQUALIFIER_IMPLICIT_MTA);
            // An explicit call still answers S_OK: the count is the thread's own.
            EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
            CoUninitialize();
        });
        CoUninitialize();
        OnThread([] { EXPECT_EQ(Current().hr, CO_E_NOTINITIALIZED); });
    });
}

TEST(Apartment, AThreadThatEndsInsideTheApartmentLeavesIt) {
    OnThread([] { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK); });
    OnThread([] { EXPECT_EQ(Current().hr, CO_E_NOTINITIALIZED); });
}

TEST(Apartment, BadArgumentsAreRefused) {
    OnThread([] {
        int reserved = 0;
        EXPECT_EQ(CoInitializeEx(&reserved, COINIT_MULTITHREADED), E_INVALIDARG);
        EXPECT_EQ(CoInitializeEx(nullptr, 0x100), E_INVALIDARG);
        EXPECT_EQ(Current().hr, CO_E_NOTINITIALIZED);
        APTTYPE type;
        EXPECT_EQ(CoGetApartmentType(&type, nullptr), E_INVALIDARG);
    });
}
