// The apartment guard and the interface holder in one process: registration through the parked
// worker, later resets, copies, apartments of the fetching thread, failures, concurrent use, and
// proxies kept alive by the parked worker after their thread left the apartment.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <thread>
#include <vector>

#include "ScriptedService.h"
#include "client/service/CComGitPtr.h"
#include "platform/comremote.h"
#include "service/ZtServiceMavoProxyStub.h"
#include "service/common/Win32Exception.h"

using kiv::com::CComGitPtr;
using kiv::com::CoInitializeGuard;
using quorin::win32::Win32Exception;
namespace remote = platform::com::remote;

namespace {

using CameraHolder = CComGitPtr<IZt3dCamera, IID_IZt3dCamera>;

// Checks which threads are in which apartment, and how many references a camera has, at each step
// of an interface holder's life. The guard tests run on threads of their own, so that each starts
// outside any apartment. The holder tests register a counted camera with Reset and fetch it back
// with Count; the camera's reference count then shows which registrations exist. The last fixture
// joins two run times by a socket pair and shows what a proxy needs to go on working.
APTTYPE Apartment() {
    // This is also what the tests expect for a thread that is in no apartment at all.
    APTTYPE type = APTTYPE_CURRENT;
    APTTYPEQUALIFIER qualifier = APTTYPEQUALIFIER_NONE;
    CoGetApartmentType(&type, &qualifier);
    return type;
}

// A camera that counts its references and can refuse to be queried from its second query on.
class CountedCamera final : public IZt3dCamera {
  public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (riid != IID_IUnknown && riid != IID_IZt3dCamera) return *ppv = nullptr, E_NOINTERFACE;
        // Queries are counted only when refusal is on. With refuseFrom at 2 the first accepted
        // interface query passes and the second and later ones fail.
        if (refuseFrom > 0 && ++queries >= refuseFrom) return *ppv = nullptr, E_NOINTERFACE;
        *ppv = static_cast<IZt3dCamera*>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override {
        std::lock_guard lock(mutex);
        return ++refs;
    }
    ULONG Release() override {
        std::lock_guard lock(mutex);
        // Describes the latest release only, so a test has to know which release came last.
        releasedInMta = Apartment() == APTTYPE_MTA;
        // Notifying before the decrement is sound because the mutex is held: a woken waiter cannot
        // check the count until it has been lowered.
        changed.notify_all();
        return --refs;
    }
    // Answers with the id, which lets a test see which camera a holder gave back.
    HRESULT QueryDeviceNum(int32_t, int32_t* num) override { return *num = id, S_OK; }
    HRESULT GetDevice(uint32_t, int32_t, IZt3dDevice**) override { return E_NOTIMPL; }
    HRESULT GetDeviceInfo(uint32_t, int32_t, uint32_t, _DeviceBaseInfo*) override { return E_NOTIMPL; }
    HRESULT SubscribeToDeviceListChanged(IZt3dDeviceListChangedCallback*) override { return E_NOTIMPL; }
    HRESULT UnsubscribeToDeviceListChanged(IZt3dDeviceListChangedCallback*) override { return E_NOTIMPL; }

    // Waits until only the test's own reference is left: every registration has been revoked.
    void WaitUnregistered() {
        std::unique_lock lock(mutex);
        // Revoking happens on another thread, hence a wait instead of a plain check. There is no
        // time limit, so a registration that stays makes the test hang.
        changed.wait(lock, [&] { return refs == 1; });
    }
    ULONG Refs() {
        std::lock_guard lock(mutex);
        return refs;
    }

    int id = 0;
    int refuseFrom = 0;  // 0: never
    std::atomic<int> queries{0};
    bool releasedInMta = false;

  private:
    std::mutex mutex;
    std::condition_variable changed;
    ULONG refs = 1;  // the test's
};

// A shared pointer that does not own the test's camera.
std::shared_ptr<IZt3dCamera> Borrow(CountedCamera& camera) {
    // The pointer's deleter gives this reference back; the camera itself lives on the test's
    // stack.
    camera.AddRef();
    return {&camera, kiv::Releaser{}};
}

// As the clients reset: from a thread in the apartment, which may leave it afterwards.
void Reset(CameraHolder& holder, CountedCamera& camera) {
    const CoInitializeGuard guard = CoInitializeGuard::Multithreaded();
    // The borrowed pointer is a temporary and goes at the end of this statement, before the guard
    // leaves the apartment.
    holder.reset(Borrow(camera));
}

int Count(const CameraHolder& holder) {
    auto camera = holder.get();
    int32_t n = -1;
    // The pair holds the camera and the guard of this fetch, so both last until the function
    // returns. A failed call leaves n at -1, which no test uses as an id.
    EXPECT_EQ(camera.first->QueryDeviceNum(0, &n), S_OK);
    return n;
}

struct GuardCase {
    const char* name;
    // The value ~0u stands for no earlier initialisation.
    DWORD first;      // the initialisation made before the guard's
    HRESULT guarded;  // what the guard's own CoInitializeEx answers
    APTTYPE after;    // the thread's apartment once the guard is gone
};
void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.name; }


class GuardTest : public ::testing::TestWithParam<GuardCase> {};

// S_FALSE is a success too and has to be undone, whereas RPC_E_CHANGED_MODE added nothing. Undoing
// that one would take away the caller's own apartment.
TEST_P(GuardTest, UndoesOnlyASucceededInitialisation) {
    const GuardCase& c = GetParam();
    std::thread([&] {
        // E_FAIL marks that nothing was initialised, so the CoUninitialize at the end is skipped.
        const HRESULT outer = c.first == ~0u ? E_FAIL : CoInitializeEx(nullptr, c.first);
        {
            CoInitializeGuard guard = CoInitializeGuard::Multithreaded();
            EXPECT_EQ(guard.Result(), c.guarded);
        }
        EXPECT_EQ(Apartment(), c.after);
        if (SUCCEEDED(outer)) CoUninitialize();
    }).join();
}

INSTANTIATE_TEST_SUITE_P(Apartments, GuardTest,
                         ::testing::Values(GuardCase{"fresh", ~0u, S_OK, APTTYPE_CURRENT},
                                           GuardCase{"again", COINIT_MULTITHREADED, S_FALSE, APTTYPE_MTA},
                                           GuardCase{"sta", COINIT_APARTMENTTHREADED, RPC_E_CHANGED_MODE,
                                                     APTTYPE_STA}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GuardTest, MovedFromGuardHoldsFailureAndUndoesNothing) {
    std::thread([] {
        CoInitializeGuard target(E_FAIL);
        {
            CoInitializeGuard source = CoInitializeGuard::Multithreaded();
            // The result moves to the target and E_FAIL stays in the source, whose destructor then
            // leaves the apartment alone.
            target = std::move(source);
            EXPECT_EQ(source.Result(), E_FAIL);
        }
        EXPECT_EQ(Apartment(), APTTYPE_MTA);  // only the target undoes it
        CoInitializeGuard moved(std::move(target));
        EXPECT_EQ(target.Result(), E_FAIL);
        EXPECT_EQ(moved.Result(), S_OK);
    }).join();
    // The thread's only initialisation was undone once, by the last guard it moved to, so no
    // multithreaded apartment is left in the process.
    EXPECT_EQ(Apartment(), APTTYPE_CURRENT);
}

TEST(GitPtrTest, ResetRegistersAndGetFetchesForOneCall) {
    CountedCamera camera;
    camera.id = 7;
    {
        CameraHolder holder;
        Reset(holder, camera);
        // One reference is the test's and one the worker's; the borrowed pointer and the caller's
        // own registration are gone when Reset returns.
        EXPECT_EQ(camera.Refs(), 2u) << "the worker's registration alone holds it";
        EXPECT_EQ(Count(holder), 7);
        // This thread has left the apartment itself. It counts as multithreaded only because
        // another thread, the worker, is still in it.
        EXPECT_EQ(Apartment(), APTTYPE_MTA) << "the parked worker keeps the apartment";
    }
    EXPECT_EQ(camera.Refs(), 1u) << "destroying the holder waits until the worker revoked";
    EXPECT_EQ(Apartment(), APTTYPE_CURRENT) << "and the worker has left the apartment";
}

// The context text is compared in full, so renaming the method or changing its signature breaks
// this test.
TEST(GitPtrTest, NeverResetHolderThrowsTheTableError) {
    CameraHolder holder;
    try {
        holder.get();
        FAIL() << "no exception";
    } catch (const Win32Exception& e) {
        EXPECT_EQ(e.Context(),
                  "std::pair<std::shared_ptr<IZt3dCamera>, kiv::com::CoInitializeGuard> "
                  "kiv::com::CComGitPtr<IZt3dCamera, IID_IZt3dCamera>::get<>() const");
        EXPECT_EQ(static_cast<HRESULT>(e.Code()), E_INVALIDARG);
    }
    EXPECT_EQ(Apartment(), APTTYPE_CURRENT) << "the failed get undid its initialisation";
}

TEST(GitPtrTest, ResetOutsideAnyApartmentCannotReachTheTable) {
    CountedCamera camera;
    CameraHolder holder;
    try {
        // Called without the Reset helper, and so without a guard: reset does not join an
        // apartment for its caller.
        holder.reset(Borrow(camera));
        FAIL() << "no exception";
    } catch (const Win32Exception& e) {
        EXPECT_EQ(e.Context(),
                  "ATL::CComPtr<IGlobalInterfaceTable> kiv::com::CComGitPtr<IZt3dCamera, "
                  "IID_IZt3dCamera>::GetGit<>()");
        EXPECT_EQ(static_cast<HRESULT>(e.Code()), CO_E_NOTINITIALIZED);
    }
    // The borrowed reference is given back although reset threw.
    EXPECT_EQ(camera.Refs(), 1u);
}

TEST(GitPtrTest, SecondResetLeavesOneRegistration) {
    CountedCamera first, second;
    first.id = 1;
    second.id = 2;
    CameraHolder holder;
    Reset(holder, first);
    Reset(holder, second);
    EXPECT_EQ(Count(holder), 2);
    // The second reset may return before the worker has revoked the first camera, so the test
    // waits instead of comparing at once.
    first.WaitUnregistered();
    EXPECT_EQ(second.Refs(), 2u);
}

TEST(GitPtrTest, CopiesShareTheRegistrationUntilTheLastGoes) {
    CountedCamera camera;
    camera.id = 3;
    auto holder = std::make_unique<CameraHolder>();
    Reset(*holder, camera);
    auto copy = std::make_unique<CameraHolder>(*holder);
    CameraHolder assigned;
    assigned = *copy;
    // This is the unique_ptr's reset: it destroys the holder object and registers nothing.
    holder.reset();
    copy.reset();
    EXPECT_EQ(Count(assigned), 3);
    EXPECT_EQ(camera.Refs(), 2u);
    // Assigning an empty holder drops the last share, and the count is back at 1 as soon as the
    // assignment returns.
    assigned = CameraHolder();
    EXPECT_EQ(camera.Refs(), 1u);
}

// A pair destroys its second member first, so the guard leaves the apartment before the camera is
// released. The release still runs in the multithreaded apartment because the worker keeps it in
// being.
TEST(GitPtrTest, PairUninitialisesBeforeReleasingAndTheReleaseStaysInTheApartment) {
    CountedCamera camera;
    CameraHolder holder;
    Reset(holder, camera);
    std::thread([&] {
        { auto pair = holder.get(); }
        EXPECT_EQ(Apartment(), APTTYPE_MTA) << "implicitly, through the parked worker";
    }).join();
    // The holder is still registered here, so the latest release is the one made by the pair.
    EXPECT_TRUE(camera.releasedInMta);
}

TEST(GitPtrTest, SingleThreadedApartmentThreadKeepsItsApartment) {
    CountedCamera camera;
    camera.id = 4;
    CameraHolder holder;
    Reset(holder, camera);
    std::thread([&] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        {
            auto pair = holder.get();
            // The guard could not join the multithreaded apartment, so it must not undo anything;
            // the check after this block shows that the thread's own apartment is intact.
            EXPECT_EQ(pair.second.Result(), RPC_E_CHANGED_MODE);
            int32_t n = 0;
            EXPECT_EQ(pair.first->QueryDeviceNum(0, &n), S_OK);
            EXPECT_EQ(n, 4);
        }
        EXPECT_EQ(Apartment(), APTTYPE_STA);
        CoUninitialize();
    }).join();
}

TEST(GitPtrTest, FailedFirstRegistrationThrowsTheResetText) {
    CountedCamera camera;
    // The very first query is refused, so the caller's own registration fails and the worker is
    // not reached.
    camera.refuseFrom = 1;
    CameraHolder holder;
    try {
        Reset(holder, camera);
        FAIL() << "no exception";
    } catch (const Win32Exception& e) {
        EXPECT_EQ(
            e.Context(),
            "void kiv::com::CComGitPtr<IZt3dCamera, IID_IZt3dCamera>::reset<>(std::shared_ptr<IZt3dCamera>)");
        EXPECT_EQ(static_cast<HRESULT>(e.Code()), E_NOINTERFACE);
    }
    EXPECT_EQ(camera.Refs(), 1u);
}

TEST(GitPtrTest, FailedWorkerRegistrationKeepsTheEarlierOne) {
    CountedCamera earlier, refused;
    earlier.id = 5;
    // A reset registers twice, first on the calling thread and then on the worker. The different
    // context text below shows that the error came from the second step.
    refused.refuseFrom = 2;  // the caller's registration passes, the worker's is refused
    CameraHolder holder;
    Reset(holder, earlier);
    try {
        Reset(holder, refused);
        FAIL() << "no exception";
    } catch (const Win32Exception& e) {
        EXPECT_EQ(e.Context(),
                  "lambda [](std::shared_future<void>)-><unknown-type>::operator()(std::shared_future<void>)"
                  "-><unknown-type>");
        EXPECT_EQ(static_cast<HRESULT>(e.Code()), E_NOINTERFACE);
    }
    EXPECT_EQ(refused.Refs(), 1u) << "the temporary registration was revoked";
    // The earlier registration is given up only once the new one stands, so the holder goes on
    // answering with the old camera.
    EXPECT_EQ(Count(holder), 5);
    EXPECT_EQ(earlier.Refs(), 2u);
}

// Readers on several threads while others reset the same holder: each reset is serialised against
// the readers, every read sees a whole registration, and one registration is left.
TEST(GitPtrTest, ConcurrentGetsAndResets) {
    constexpr int kCameras = 4;
    CountedCamera cameras[kCameras];
    for (int i = 0; i < kCameras; ++i) cameras[i].id = i + 1;
    CameraHolder holder;
    // Registered before the readers start, since a get on an empty holder throws.
    Reset(holder, cameras[0]);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            while (!stop.load()) {
                const int n = Count(holder);
                EXPECT_GE(n, 1);
                EXPECT_LE(n, kCameras);
            }
        });
    std::vector<std::thread> resetters;
    for (int t = 0; t < 2; ++t)
        resetters.emplace_back([&, t] {
            // The two threads go through the cameras one step apart: 0, 1, 2, 3 against 1, 2, 3,
            // 0.
            for (int i = 0; i < 20; ++i) Reset(holder, cameras[(i + t) % kCameras]);
        });
    // The resetters finish first, so the readers stay active through all 40 resets.
    for (auto& r : resetters) r.join();
    stop = true;
    for (auto& t : threads) t.join();
    // Which reset came last is up to the scheduler, so the holder is asked and the other three
    // cameras must become unregistered.
    const int last = Count(holder);
    for (int i = 0; i < kCameras; ++i)
        if (i + 1 != last) cameras[i].WaitUnregistered();
    EXPECT_EQ(cameras[last - 1].Refs(), 2u);
}

// A proxy of an object in another run time stops working once its process has no thread left in
// the multithreaded apartment; the holder's parked worker is what keeps it working.
class ApartmentLifetime : public ::testing::Test {
  protected:
    void SetUp() override {
        RegisterZtServiceMavoProxyStubs();
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        far_ = std::make_unique<remote::Runtime>();
        script_ = std::make_shared<clienttest::CameraScript>();
        script_->count = 9;
        IZt3dCamera* served = clienttest::NewScriptedCamera(script_, 1);
        ASSERT_EQ(far_->Attach(fds[1], remote::Role::Server, served, &farConn_), S_OK);
        // The connection has its own reference to the served camera by now.
        served->Release();
        near_ = std::make_unique<remote::Runtime>();
        ASSERT_EQ(near_->Attach(fds[0], remote::Role::Client, nullptr, &conn_), S_OK);
    }
    void TearDown() override {
        // Connections go before the run times they belong to, and the client side before the
        // serving side.
        conn_.reset();
        near_.reset();
        farConn_.reset();
        far_.reset();
    }

    // On a thread of its own that joins the apartment, takes the proxy and leaves again.
    std::shared_ptr<IZt3dCamera> ProxyFromAnotherThread(CameraHolder* holder) {
        // The proxy is taken inside the thread but outlives it, which is the situation both tests
        // need.
        std::shared_ptr<IZt3dCamera> proxy;
        std::thread([&] {
            CoInitializeGuard guard = CoInitializeGuard::Multithreaded();
            IZt3dCamera* raw = nullptr;
            ASSERT_EQ(conn_->GetPeerObject(IID_IZt3dCamera, reinterpret_cast<void**>(&raw)), S_OK);
            proxy.reset(raw, kiv::Releaser{});
            // The registration has to happen while this thread is still in the apartment;
            // afterwards reset would fail with CO_E_NOTINITIALIZED.
            if (holder) holder->reset(proxy);
        }).join();
        return proxy;
    }

    std::shared_ptr<clienttest::CameraScript> script_;
    std::unique_ptr<remote::Runtime> far_, near_;
    std::shared_ptr<remote::Connection> farConn_, conn_;
};

TEST_F(ApartmentLifetime, ProxyWithoutHolderIsDisconnected) {
    std::shared_ptr<IZt3dCamera> proxy = ProxyFromAnotherThread(nullptr);
    // Joining an apartment again does not revive the proxy: its connection ended when the fetching
    // thread left.
    CoInitializeGuard guard = CoInitializeGuard::Multithreaded();
    int32_t n = 0;
    EXPECT_EQ(proxy->QueryDeviceNum(0, &n), RPC_E_DISCONNECTED);
}

TEST_F(ApartmentLifetime, HolderKeepsTheProxyWorking) {
    CameraHolder holder;
    std::shared_ptr<IZt3dCamera> proxy = ProxyFromAnotherThread(&holder);
    // Drops the direct reference, so the call below can succeed only through what the holder
    // registered.
    proxy.reset();
    // The 9 is the count set in the far script, so the answer really came across the connection.
    EXPECT_EQ(Count(holder), 9);
}

}  // namespace
