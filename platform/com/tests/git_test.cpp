// The global interface table, alone and from several threads.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/comptr.h"
#include "test_objects.h"

using ATL::CComPtr;

namespace {

// The fixture puts the test thread in the multithreaded apartment and gives each test a pointer to
// the table. The table itself outlives the fixture, as every creation reaches the same one, so a
// test has to revoke what it registers: TearDown does not do it.
class GlobalInterfaceTable : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        ASSERT_EQ(git_.CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER), S_OK);
    }
    void TearDown() override {
        // The pointer is released by hand because the member's destructor runs only after
        // TearDown, when the thread has already left the apartment.
        git_ = nullptr;
        CoUninitialize();
    }

    CComPtr<IGlobalInterfaceTable> git_;
};

}  // namespace

TEST_F(GlobalInterfaceTable, RegistrationHoldsOneReferenceUntilRevoked) {
    std::atomic<int> destroyed{0};
    auto* object = new TestObject(&destroyed);
    DWORD cookie = 0;
    ASSERT_EQ(git_->RegisterInterfaceInGlobal(static_cast<ITestWidget*>(object), IID_ITestWidget, &cookie), S_OK);
    EXPECT_NE(cookie, 0u);
    // A new object starts with one reference and the registration adds one, so giving back the
    // creator's leaves 1.
    EXPECT_EQ(object->Release(), 1u);  // the table keeps it alive

    CComPtr<ITestWidget> widget;
    ASSERT_EQ(git_->GetInterfaceFromGlobal(cookie, IID_ITestWidget, reinterpret_cast<void**>(&widget)), S_OK);
    // One reference is the table's, the other the one just handed out.
    EXPECT_EQ(RefCount(widget), 2u);
    // Another interface of the same object comes through a query.
    CComPtr<ITestTag> tag;
    ASSERT_EQ(git_->GetInterfaceFromGlobal(cookie, IID_ITestTag, reinterpret_cast<void**>(&tag)), S_OK);
    EXPECT_TRUE(widget.IsEqualObject(tag));
    // The non-null start value shows that the failing call itself clears the out pointer.
    void* none = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(git_->GetInterfaceFromGlobal(cookie, IID_IDispatch, &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);
    // Both fetched references have to go before the revoke, or the object would outlive it and the
    // destroyed count would still be 0.
    widget = nullptr;
    tag = nullptr;

    EXPECT_EQ(git_->RevokeInterfaceFromGlobal(cookie), S_OK);
    EXPECT_EQ(destroyed.load(), 1);
    EXPECT_EQ(git_->GetInterfaceFromGlobal(cookie, IID_ITestWidget, &none), E_INVALIDARG);
    EXPECT_EQ(git_->RevokeInterfaceFromGlobal(cookie), E_INVALIDARG);
}

TEST_F(GlobalInterfaceTable, BadArgumentsAreRefused) {
    CComPtr<ITestWidget> widget;
    widget.Attach(new TestObject());
    // Starts at 5 so that the 0 below shows that a refused registration clears the cookie.
    DWORD cookie = 5;
    EXPECT_EQ(git_->RegisterInterfaceInGlobal(nullptr, IID_ITestWidget, &cookie), E_INVALIDARG);
    EXPECT_EQ(cookie, 0u);
    EXPECT_EQ(git_->RegisterInterfaceInGlobal(widget, IID_ITestWidget, nullptr), E_INVALIDARG);
    EXPECT_EQ(git_->RegisterInterfaceInGlobal(widget, IID_IDispatch, &cookie), E_NOINTERFACE);
    // Only the reference held by widget is left: the refused registrations kept none.
    EXPECT_EQ(RefCount(widget), 1u);

    void* itf = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(git_->GetInterfaceFromGlobal(0, IID_ITestWidget, &itf), E_INVALIDARG);  // cookie 0 names nothing
    EXPECT_EQ(itf, nullptr);
    EXPECT_EQ(git_->RevokeInterfaceFromGlobal(0), E_INVALIDARG);
    EXPECT_EQ(git_->GetInterfaceFromGlobal(1, IID_ITestWidget, nullptr), E_INVALIDARG);

    IUnknown* outer = widget;
    EXPECT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, outer, CLSCTX_INPROC_SERVER, IID_IUnknown, &itf),
              CLASS_E_NOAGGREGATION);
}

TEST_F(GlobalInterfaceTable, EveryCreationReachesTheSameTable) {
    CComPtr<ITestWidget> widget;
    widget.Attach(new TestObject());
    DWORD cookie = 0;
    ASSERT_EQ(git_->RegisterInterfaceInGlobal(widget, IID_ITestWidget, &cookie), S_OK);
    CComPtr<IGlobalInterfaceTable> other;
    ASSERT_EQ(other.CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER), S_OK);
    CComPtr<ITestWidget> fetched;
    EXPECT_EQ(other->GetInterfaceFromGlobal(cookie, IID_ITestWidget, reinterpret_cast<void**>(&fetched)), S_OK);
    // The fetch gives back the registered pointer itself and not a proxy for it.
    EXPECT_EQ(fetched.p, widget.p);
    EXPECT_EQ(other->RevokeInterfaceFromGlobal(cookie), S_OK);
}

// Threads of both apartment kinds register, fetch and revoke at once; every object ends destroyed.
TEST_F(GlobalInterfaceTable, ThreadsShareTheTable) {
    std::atomic<int> destroyed{0};
    auto* shared = new TestObject(&destroyed);
    DWORD sharedCookie = 0;
    ASSERT_EQ(git_->RegisterInterfaceInGlobal(static_cast<ITestWidget*>(shared), IID_ITestWidget, &sharedCookie), S_OK);
    // From here on the table's reference alone keeps the shared object alive, until the revoke
    // after the join.
    shared->Release();

    constexpr int kThreads = 6;
    constexpr int kRounds = 300;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop changes it while the threads
        // run. The rest may be captured by reference, since the join comes before any of it goes
        // out of scope.
        threads.emplace_back([&, t] {
            // Numbers 0, 2 and 4 join the multithreaded apartment; 1, 3 and 5 each get a
            // single-threaded one.
            const DWORD kind = t % 2 ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED;
            if (CoInitializeEx(nullptr, kind) != S_OK) failures.fetch_add(1);
            CComPtr<IGlobalInterfaceTable> git;
            if (FAILED(git.CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER))) {
                failures.fetch_add(1);
                return;
            }
            for (int i = 0; i < kRounds; ++i) {
                auto* own = new TestObject(&destroyed);
                DWORD cookie = 0;
                if (git->RegisterInterfaceInGlobal(static_cast<ITestWidget*>(own), IID_ITestWidget, &cookie) != S_OK)
                    failures.fetch_add(1);
                own->Release();
                CComPtr<ITestTag> tag;
                if (git->GetInterfaceFromGlobal(sharedCookie, IID_ITestTag, reinterpret_cast<void**>(&tag)) != S_OK)
                    failures.fetch_add(1);
                CComPtr<ITestWidget> mine;
                if (git->GetInterfaceFromGlobal(cookie, IID_ITestWidget, reinterpret_cast<void**>(&mine)) != S_OK ||
                    mine.p != static_cast<ITestWidget*>(own))
                    failures.fetch_add(1);
                // mine still holds the object here, so it is destroyed at the end of the round and
                // not by the revoke.
                if (git->RevokeInterfaceFromGlobal(cookie) != S_OK) failures.fetch_add(1);
            }
            // Declared outside the loop, the pointer would otherwise be released only after
            // CoUninitialize.
            git = nullptr;
            CoUninitialize();
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    // 6 threads times 300 rounds make 1800; the shared object becomes number 1801 with its own
    // revoke.
    EXPECT_EQ(destroyed.load(), kThreads * kRounds);
    EXPECT_EQ(git_->RevokeInterfaceFromGlobal(sharedCookie), S_OK);
    EXPECT_EQ(destroyed.load(), kThreads * kRounds + 1);
}
