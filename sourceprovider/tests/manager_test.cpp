// The provider managers against the perception host stand-in: removal order and failures, the
// service-status masks, the camera provider manager without a camera, and the providers'
// conversions.
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <filesystem>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "M710FrameProviders.h"
#include "ProviderManager.h"
#include "capture_logger.h"
#include "platform/errors.h"
#include "platform/perception_host.h"
#include "platform/service_sim.h"
#include "platform/strings.h"
#include "platform/winrt_threading.h"
#include "platform/winrt_vector.h"
#include "sourceprovider/FrameProviderBase.h"
#include "sourceprovider/ProviderUtils.h"

extern "C" HRESULT DllGetActivationFactory(HSTRING classId, IActivationFactory** factory);
extern "C" HRESULT DllCanUnloadNow();

namespace {

namespace fs = std::filesystem;
using namespace ABI::Windows::Foundation::Collections;
using namespace ABI::Windows::Devices::Perception::Provider;
using platform::winrt::HString;
using platform::winrt::PerceptionHost;
using sourceprovider_test::CaptureScope;
using namespace TavrixCam;

// These match the level numbers of the capture logger's records. A scope opened at kInfo also
// yields error records, so one capture serves queries for both levels.
constexpr int32_t kInfo = 20000, kWarn = 30000, kError = 40000;

// The records of a level, of the manager base's unit unless another is named.
std::vector<std::string> Messages(sourceprovider_test::CaptureLogger& logger, int32_t level,
                                  const char* file = "TavrixSourceProviderManagerBase") {
    // Keeps the order in which the records were logged, which the tests rely on when they compare
    // whole lists. The level must match exactly, so asking for kInfo does not return errors. An
    // empty file name turns the file filter off.
    std::vector<std::string> out;
    for (const auto& r : logger.Snapshot())
        if (r.level == level && (!*file || r.file == file)) out.push_back(r.message);
    return out;
}

// ---- Conversions ----------------------------------------------------------------------------------

TEST(ProviderConversions, ExposureBetweenLog2SecondsAndTicks) {
    // A published exposure is the base-2 logarithm of seconds, while ticks are 100 ns, so -5 gives
    // 1/32 s = 312500 ticks. The logarithm is first cut toward zero: -6.64 becomes -6 and yields
    // 156250, and both -0.5 and 0.5 become 0 and yield one second. The tick count is cut as well,
    // since 10000000 / 8192 = 1220.7 gives 1220. NaN and the infinities have no result, and
    // neither has 40, because 2^40 seconds in ticks exceeds int64_t.
    const struct {
        float log2Seconds;
        std::optional<int64_t> ticks;
    } published[] = {
        {-5.0f, 312500}, {-6.64f, 156250},     {-6.0f, 156250},   {-0.5f, 10000000},  {0.5f, 10000000},
        {-13.0f, 1220},  {std::nanf(""), {}}, {INFINITY, {}},    {-INFINITY, {}},    {40.0f, {}},
    };
    for (const auto& p : published) EXPECT_EQ(ExposureTicksFromLog2Seconds(p.log2Seconds), p.ticks) << p.log2Seconds;
    // The opposite direction has no logarithm for zero or negative lengths, so those give an empty
    // optional instead of an infinity or NaN.
    const struct {
        int64_t ticks;
        std::optional<float> log2Seconds;
    } requested[] = {{312500, -5.0f}, {10000000, 0.0f}, {0, {}}, {-312500, {}}};
    for (const auto& r : requested) EXPECT_EQ(ExposureLog2SecondsFromTicks(r.ticks), r.log2Seconds) << r.ticks;
    // 100000 ticks are 0.01 s, whose logarithm is not whole and is kept unrounded here. The two
    // directions are therefore not inverses: -6.64 sent back through the first conversion gives
    // 156250 ticks, not 100000.
    EXPECT_NEAR(*ExposureLog2SecondsFromTicks(100000), -6.643856f, 1e-5f);
}

TEST(ProviderConversions, DepthBetweenUnitsAndMillimetres) {
    // The unit is in thousandths of a millimetre, so millimetres = units * unit / 1000: 1500 * 100
    // / 1000 = 150. Fractions are cut off, as 65535 * 31.25 / 1000 = 2047.97 gives 2047. A result
    // that does not fit uint16_t (65535 * 2000 / 1000 = 131070), a negative depth and NaN all give
    // an empty optional.
    const struct {
        float units, unit;
        std::optional<uint16_t> millimetres;
    } published[] = {
        {0, 1000, 0},        {65535, 1000, 65535}, {1500, 100, 150},        {40000, 100, 4000},
        {65535, 31.25f, 2047}, {65535, 2000, {}},  {-1, 1000, {}},          {std::nanf(""), 1000, {}},
    };
    for (const auto& p : published) EXPECT_EQ(DepthMillimetres(p.units, p.unit), p.millimetres) << p.units << " " << p.unit;
    const struct {
        // The inverse divides by the unit: 500 * 1000 / 100 = 5000. A zero, negative or NaN unit
        // must be refused before that division, so those rows expect an empty optional.
        uint16_t millimetres;
        float unit;
        std::optional<float> units;
    } requested[] = {{500, 100, 5000.0f}, {3000, 1000, 3000.0f}, {65535, 1000, 65535.0f}, {500, 0, {}},
                     {500, -1, {}},       {500, std::nanf(""), {}}};
    for (const auto& r : requested) EXPECT_EQ(DepthUnitsFromMillimetres(r.millimetres, r.unit), r.units) << r.unit;
}

// ---- The base, over providers of the test's own ------------------------------------------------------

class Owner final : public platform::winrt::RuntimeObject<IPerceptionFrameProviderManager> {
public:
    // Stands in as the manager object under which providers are registered with the host. Lookups
    // in these tests go straight to TestManager, so this one refuses them and leaves the result
    // pointer untouched.
    Owner() : RuntimeObject(u"Test.Owner") {}
    HRESULT GetFrameProvider(IPerceptionFrameProviderInfo*, IPerceptionFrameProvider**) override { return E_BOUNDS; }
};

class TestProvider final : public FrameProviderBase {
public:
    // The id is written through the info object that the base hands out. This works because the
    // provider keeps that same object: Enter fetches it again later and registers it with the host
    // under this id.
    explicit TestProvider(const std::u16string& id)
        : FrameProviderBase(HString(u"Color").Get(), u"Test.Provider") {
        ATL::CComPtr<IPerceptionFrameProviderInfo> info;
        get_FrameProviderInfo(&info);
        info->put_Id(HString(id).Get());
    }
};

class Handler final : public platform::com::Object<SourceDestructingEventHandler> {
public:
    // Keeps a plain pointer and takes no reference. The manager holds the providers and they hold
    // this handler, so a counted pointer back would close a cycle and keep all three alive. The
    // manager must therefore outlive the event registration.
    explicit Handler(TavrixSourceProviderManagerBase* manager) : manager_(manager) {}
    // Passes the event on to the manager's own handler on the thread that raised it, so the
    // removal has finished by the time the provider's Close returns.
    HRESULT Invoke(FrameProviderBase* source) override {
        manager_->OnSourceDestructingEventHandler(source);
        return S_OK;
    }

private:
    TavrixSourceProviderManagerBase* manager_;
};

// Enters the providers as a camera manager would; `registered` names those the host is told of.
class TestManager final : public TavrixSourceProviderManagerBase {
public:
    explicit TestManager(IPerceptionFrameProviderManager* owner)
        : TavrixSourceProviderManagerBase(owner, u"Test.Manager") {}
    // For each id this creates a provider, stores it in the base, subscribes to its destruction
    // event and, if the id is in `registered`, tells the host. Afterwards one control group over
    // all the ids is made and registered. The group lists the ids in the order given, not in key
    // order.
    void Enter(const std::vector<std::u16string>& ids, const std::vector<std::u16string>& registered) {
        auto service = GetFactory<IPerceptionFrameProviderManagerServiceStatics>(
            u"Windows.Devices.Perception.Provider.PerceptionFrameProviderManagerService");
        ATL::CComPtr<IVector<HSTRING>> list;
        platform::winrt::MakeVector(&list);
        for (const auto& id : ids) {
            ATL::CComPtr<TestProvider> provider;
            // Attach takes over the reference that new already carries. A plain assignment would
            // add a second one, and the provider would never be freed.
            provider.Attach(new TestProvider(id));
            providers.push_back(provider);
            AddSource(id, ATL::CComPtr<IPerceptionFrameProvider>(provider.p));
            ATL::CComPtr<SourceDestructingEventHandler> handler;
            handler.Attach(new Handler(this));
            EventRegistrationToken token{};
            ThrowIfFailed(provider->add_SourceDestructing(handler, &token));
            // The token is filed under the same id as the source, so the two entries belong
            // together and must use equal keys.
            AddToken(id, token);
            list->Append(HString(id).Get());
            // An id left out here is known to the manager but not to the host. That is how a test
            // provokes a failing unregistration later.
            if (std::find(registered.begin(), registered.end(), id) != registered.end()) {
                ATL::CComPtr<IPerceptionFrameProviderInfo> info;
                provider->get_FrameProviderInfo(&info);
                ThrowIfFailed(service->RegisterFrameProviderInfo(m_frameProviderManager, info));
            }
        }
        // The control group factory takes an iterable of ids, so the list is turned into a
        // read-only view and the view is asked for its iterable interface.
        ATL::CComPtr<IVectorView<HSTRING>> view;
        list->GetView(&view);
        ATL::CComQIPtr<IIterable<HSTRING>> iterable(view.p);
        ATL::CComPtr<IPerceptionControlGroup> group;
        ThrowIfFailed(GetFactory<IPerceptionControlGroupFactory>(u"Windows.Devices.Perception.Provider.PerceptionControlGroup")
                          ->Create(iterable, &group));
        m_controlGroups.push_back(group);
        ThrowIfFailed(service->RegisterControlGroup(m_frameProviderManager, group));
        // Set last, so an exception from one of the registrations above leaves the manager marked
        // as not initialized.
        m_isInitialized = true;
    }
    // Extra references for the tests, which let them close a chosen provider directly. A provider
    // removed from the manager stays alive until this vector lets go of it too.
    std::vector<ATL::CComPtr<TestProvider>> providers;

private:
    // Being private, it prevents a direct delete or an instance on the stack. The object ends
    // through its last Release.
    ~TestManager() override = default;
};

class ManagerBase : public ::testing::Test {
protected:
    // The owner has to exist before the manager, whose constructor receives it. The host is reset
    // first so that registrations of an earlier test cannot appear in the event list.
    void SetUp() override {
        PerceptionHost::Instance().Reset();
        owner_.Attach(new Owner());
        manager_.Attach(new TestManager(owner_));
    }
    // The manager is closed while the host still knows its registrations, then released, and only
    // after that is the host cleared. Waiting for the thread pool last keeps leftover work items
    // from running into the next test.
    void TearDown() override {
        manager_->Close();
        manager_.Release();
        PerceptionHost::Instance().Reset();
        platform::winrt::WaitThreadPoolIdle();
    }
    // Looks up with a freshly made info that shares nothing but the id with the entered provider,
    // so a hit proves that matching goes by id and not by object identity. The provider found is
    // released on return and just the result code is passed on.
    HRESULT Get(const std::u16string& id) {
        ATL::CComPtr<IInspectable> made;
        RoActivateInstance(HString(u"Windows.Devices.Perception.Provider.PerceptionFrameProviderInfo").Get(), &made);
        ATL::CComQIPtr<IPerceptionFrameProviderInfo> info(made.p);
        info->put_Id(HString(id).Get());
        ATL::CComPtr<IPerceptionFrameProvider> provider;
        return manager_->GetFrameProvider(info, &provider);
    }
    ATL::CComPtr<Owner> owner_;
    ATL::CComPtr<TestManager> manager_;
};

// The providers are entered as c, a, b, so the expected log order a, b, c can come only from
// sorted keys. The failure falls on the middle one, which shows that the loop still reaches c.
TEST_F(ManagerBase, UninitializeRemovesInKeyOrderAndGoesOnPastAFailedUnregistration) {
    CaptureScope capture(kInfo);
    // "b" was never registered with the host: its unregistration fails.
    manager_->Enter({u"c", u"a", u"b"}, {u"c", u"a"});
    EXPECT_EQ(Get(u"a"), S_OK);
    manager_->Uninitialize();
    EXPECT_EQ(Messages(capture.logger, kInfo),
              (std::vector<std::string>{"Removing Source :a", "Removing Source :b", "Removing Source :c"}));
    const auto errors = Messages(capture.logger, kError);
    // Stops the test here if the count is wrong, because the next line reads errors[0].
    ASSERT_EQ(errors.size(), 1u);
    // rfind with position 0 tests for a prefix, which leaves the text after the colon open.
    EXPECT_EQ(errors[0].rfind("Failed to unregister frame provider info : ", 0), 0u) << errors[0];
    const auto events = PerceptionHost::Instance().Events();
    // The registrations come first in the event list, so the last three entries belong to the
    // removal. The failed unregistration of b leaves no event, and the control group goes after
    // the providers, with its ids still in entry order.
    const std::vector<std::u16string> tail(events.end() - 3, events.end());
    EXPECT_EQ(tail, (std::vector<std::u16string>{u"UnregisterFrameProviderInfo a", u"UnregisterFrameProviderInfo c",
                                                 u"UnregisterControlGroup c,a,b"}));
    // b is gone from the manager as well, although the host refused its unregistration.
    for (const auto& id : {u"a", u"b", u"c"}) EXPECT_EQ(Get(id), E_BOUNDS);
    // A second call reports an error instead of removing again. The expected text must match the
    // logged one letter for letter, spelling included.
    manager_->Uninitialize();
    EXPECT_EQ(Messages(capture.logger, kError).back(), "Should Not prerform double un-initialization!");
}

// Closing the provider raises its destruction event, Handler forwards it, and the manager drops
// the entry for a and unregisters it from the host. The entry for b must survive that.
TEST_F(ManagerBase, AProviderClosedOnItsOwnIsRemovedAndAnUnknownOneIsReported) {
    CaptureScope capture(kInfo);
    manager_->Enter({u"a", u"b"}, {u"a", u"b"});
    manager_->providers[0]->Close();
    EXPECT_EQ(Get(u"a"), E_BOUNDS);
    EXPECT_EQ(Get(u"b"), S_OK);
    ATL::CComPtr<TestProvider> stranger;
    stranger.Attach(new TestProvider(u"z"));
    // The stranger was never entered and has no handler attached, so the manager's handler is
    // called directly. It must log an error and leave the host's list unchanged.
    manager_->OnSourceDestructingEventHandler(stranger);
    EXPECT_EQ(Messages(capture.logger, kInfo), (std::vector<std::string>{"Removing Source :a"}));
    EXPECT_EQ(Messages(capture.logger, kError),
              (std::vector<std::string>{"Can't find frame provider in the frame provider manager"}));
    EXPECT_EQ(PerceptionHost::Instance().ProviderIds(), (std::vector<std::u16string>{u"b"}));
}

// The mask uses the Windows service notification bits: 1 is stopped and 8 is running. With 9 both
// lines appear, stopped first. The bits in 0x6 are the start-pending and stop-pending states,
// which are ignored.
TEST_F(ManagerBase, ServiceStatusMasksLogStoppedAndRunningIndependently) {
    const char* stopped =
        "caught TavrixKIV service STOPPED event, handling the camera disconnection from the device list changes event";
    const char* running = "caught TavrixKIV service RUNNING event";
    const struct {
        uint32_t mask;
        std::vector<std::string> lines;
    } cases[] = {{0, {}}, {1, {stopped}}, {8, {running}}, {9, {stopped, running}}, {0x6, {}}};
    for (const auto& c : cases) {
        // A new scope for each case starts with no records, so lines of one mask cannot be counted
        // for the next.
        CaptureScope capture(kInfo);
        manager_->ServiceStatusChangedHandler(c.mask);
        EXPECT_EQ(Messages(capture.logger, kInfo), c.lines) << c.mask;
    }
}

TEST_F(ManagerBase, GetFrameProviderMeetsRemovalsSafely) {
    // Read on another thread while the providers come and go (ThreadSanitizer sees the map).
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            // Both outcomes are correct, depending on whether the lookup falls between Enter and
            // Uninitialize or outside them. Any other code would mean the reader had met a
            // half-changed state.
            const HRESULT hr = Get(u"a");
            EXPECT_TRUE(hr == S_OK || hr == E_BOUNDS) << hr;
        }
    });
    for (int i = 0; i < 20; ++i) {
        manager_->Enter({u"a", u"b"}, {u"a", u"b"});
        manager_->Uninitialize();
        // Dropping the test's own references lets the removed providers really be destroyed while
        // the reader is still looking up. The reader never touches this vector, so it needs no
        // lock.
        manager_->providers.clear();
    }
    // Must come before join, since the reader loops until it sees the flag.
    done = true;
    reader.join();
}

// ---- The camera provider manager, with no camera attached ----------------------------------------------

class CameraManager : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id in the name keeps test processes running at the same time apart. A
        // directory left over under the same name is removed before use.
        dir_ = fs::temp_directory_path() / ("sourceprovider_manager_test_" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "run");
        // Replaces the mode that the umask produced with owner-only access.
        fs::permissions(dir_ / "run", fs::perms::owner_all, fs::perm_options::replace);
        ::setenv("HX_REGISTRY_PATH", (dir_ / "registry").c_str(), 1);
        ::setenv("HX_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
        PerceptionHost::Instance().Reset();
    }
    void TearDown() override {
        // Waits before the directory is deleted, as work still queued in the pool might use the
        // files in it.
        platform::winrt::WaitThreadPoolIdle();
        PerceptionHost::Instance().Reset();
        // With an error code, remove_all does not throw, so a failed cleanup cannot fail the test.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    // A record of the camera service, so that the watcher can open it.
    void InstallService() {
        SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(scm, nullptr);
        // A demand-start entry whose binary path does not exist is enough, because the watcher
        // needs a service it can open and the test never starts it. Closing the handles below does
        // not delete the entry.
        SC_HANDLE service = CreateServiceW(scm, u"TavrixKIVM710", u"TavrixKIVM710", SERVICE_ALL_ACCESS,
                                           SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                           u"/nonexistent/TavrixKIVM710", nullptr, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(service, nullptr) << GetLastError();
        CloseServiceHandle(service);
        CloseServiceHandle(scm);
    }
    // Follows the route of a real activation: exported factory function, default instance, then a
    // query for the manager interface. The checks are EXPECT because gtest's ASSERT macros cannot
    // be used in a function that returns a value, so callers have to test the pointer for null.
    ATL::CComPtr<IPerceptionFrameProviderManager> Activate() {
        ATL::CComPtr<IActivationFactory> factory;
        EXPECT_EQ(DllGetActivationFactory(HString(u"TavrixCam.TavrixSourceProvider").Get(), &factory), S_OK);
        ATL::CComPtr<IInspectable> instance;
        EXPECT_EQ(factory->ActivateInstance(&instance), S_OK);
        ATL::CComQIPtr<IPerceptionFrameProviderManager> provider(instance.p);
        return ATL::CComPtr<IPerceptionFrameProviderManager>(provider.p);
    }
    fs::path dir_;
};

// The count includes the descriptor that the directory iterator itself holds open. That extra one
// is present in each call, so two counts can be compared directly.
size_t OpenDescriptors() {
    return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// Repeats activation and closing four times, because a leaked reference, watcher or descriptor
// shows most clearly as growth. The service entry must exist before the first activation.
TEST_F(CameraManager, WithoutACameraNothingIsRegisteredTheWatcherStartsAndCloseReleasesEverything) {
    InstallService();
    CaptureScope capture(kWarn);
    // Registrations are compared with this starting count. Each activation adds two, so the wait
    // is for before + 2 in the first cycle and before + 8 in the fourth.
    const uint64_t before = platform::service::StatusRegistrations(u"TavrixKIVM710");
    constexpr int kCycles = 4;
    size_t descriptors = 0;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        SCOPED_TRACE(cycle);
        auto provider = Activate();
        ASSERT_TRUE(provider);
        // The watcher took its first notice (the service is stopped) and registered again.
        EXPECT_TRUE(platform::service::WaitStatusRegistrations(u"TavrixKIVM710", before + 2 * (cycle + 1),
                                                               std::chrono::seconds(30)));
        // With no camera there is nothing to announce, so neither a provider nor a control group
        // may have reached the host.
        EXPECT_TRUE(PerceptionHost::Instance().Events().empty());
        ATL::CComPtr<IInspectable> made;
        RoActivateInstance(HString(u"Windows.Devices.Perception.Provider.PerceptionFrameProviderInfo").Get(), &made);
        ATL::CComQIPtr<IPerceptionFrameProviderInfo> info(made.p);
        info->put_Id(HString(u"any").Get());
        ATL::CComPtr<IPerceptionFrameProvider> none;
        EXPECT_EQ(provider->GetFrameProvider(info, &none), E_BOUNDS);
        // Close comes first, then the test's own reference is released, then the pool is drained.
        // DllCanUnloadNow can answer S_OK only after all three, since a pending work item or a
        // held pointer would keep an object of the module alive.
        ATL::CComQIPtr<IClosable>(provider.p)->Close();
        provider.Release();
        platform::winrt::WaitThreadPoolIdle();
        EXPECT_EQ(DllCanUnloadNow(), S_OK) << "the manager or the provider outlived Close";
        // The first cycle may leave what lives for the process (the thread pool, loaded modules).
        if (cycle == 0) descriptors = OpenDescriptors();
        else EXPECT_EQ(OpenDescriptors(), descriptors) << "descriptors grow with each activation";
    }
    const auto warnings = Messages(capture.logger, kWarn, "");
    // One warning per activation, so four in all. Fewer would mean that a cycle skipped the camera
    // check, more that it was repeated.
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), std::string("Camera is NOT Connected")), kCycles);
}

// ---- Change requests the providers settle before any camera call -----------------------------------

// Hands out the providers it holds, as the manager does for the host.
class ProviderOwner final : public platform::winrt::RuntimeObject<IPerceptionFrameProviderManager> {
public:
    ProviderOwner() : RuntimeObject(u"Test.ProviderOwner") {}
    // Reads the id from the info and looks it up in the map. An unknown id returns E_BOUNDS with
    // the result untouched, while CopyTo adds the reference that the caller then owns.
    HRESULT GetFrameProvider(IPerceptionFrameProviderInfo* info, IPerceptionFrameProvider** result) override {
        HString id;
        info->get_Id(id.GetAddressOf());
        auto it = providers.find(id.Text());
        if (it == providers.end()) return E_BOUNDS;
        return it->second.CopyTo(result);
    }
    std::map<std::u16string, ATL::CComPtr<IPerceptionFrameProvider>> providers;
};

class ProviderRequests : public ::testing::Test {
protected:
    // The ids given here are the names that the table of cases uses to address the three
    // providers.
    void SetUp() override {
        PerceptionHost::Instance().Reset();
        owner_.Attach(new ProviderOwner());
        Add<M710ColorFrameProvider>(u"colour");
        Add<M710DepthFrameProvider>(u"depth");
        Add<M710InfraredLeftFrameProvider>(u"infrared");
    }
    // The host lets go of its registrations before the providers are closed, so it cannot route a
    // request to a closed one. Releasing the owner then drops the map's references, and the pool
    // is drained last.
    void TearDown() override {
        PerceptionHost::Instance().Reset();
        for (auto& [id, provider] : owner_->providers) ATL::CComQIPtr<IClosable>(provider.p)->Close();
        owner_.Release();
        platform::winrt::WaitThreadPoolIdle();
    }
    template <class P>
    void Add(const std::u16string& id) {
        // The id is written and the map filled before the registration, because the host
        // identifies the provider by its id and obtains the object through the owner's
        // GetFrameProvider.
        ATL::CComPtr<IPerceptionFrameProvider> provider;
        provider.Attach(static_cast<IPerceptionFrameProvider*>(new P()));
        ATL::CComPtr<IPerceptionFrameProviderInfo> info;
        provider->get_FrameProviderInfo(&info);
        info->put_Id(HString(id).Get());
        owner_->providers[id] = provider;
        GetFactory<IPerceptionFrameProviderManagerServiceStatics>(
            u"Windows.Devices.Perception.Provider.PerceptionFrameProviderManagerService")
            ->RegisterFrameProviderInfo(owner_, info);
    }
    ATL::CComPtr<ProviderOwner> owner_;
};

TEST_F(ProviderRequests, WrongTypesAndOutOfRangeValuesAreRefusedAndEveryRequestIsCompletedOnce) {
    auto values = PropertyValues();
    // Boxed values shared by the rows below. Time spans count 100 ns ticks, so 312500 is 31.25 ms,
    // a valid exposure.
    ATL::CComPtr<IInspectable> zeroTicks, negativeTicks, someTicks, int32, flag, uint16;
    values->CreateTimeSpan({0}, &zeroTicks);
    values->CreateTimeSpan({-312500}, &negativeTicks);
    values->CreateTimeSpan({312500}, &someTicks);
    values->CreateInt32(5, &int32);
    values->CreateBoolean(true, &flag);
    values->CreateUInt16(500, &uint16);
    using S = ABI::Windows::Devices::Perception::PerceptionFrameSourcePropertyChangeStatus;
    const S unknown = ABI::Windows::Devices::Perception::PerceptionFrameSourcePropertyChangeStatus_Unknown;
    const S notSupported = ABI::Windows::Devices::Perception::PerceptionFrameSourcePropertyChangeStatus_PropertyNotSupported;
    const S readOnly = ABI::Windows::Devices::Perception::PerceptionFrameSourcePropertyChangeStatus_PropertyReadOnly;
    const S outOfRange = ABI::Windows::Devices::Perception::PerceptionFrameSourcePropertyChangeStatus_ValueOutOfRange;
    // `result` is what the call returns and `status` is what the request was completed with; the
    // two vary independently, as an out-of-range value still returns S_OK. The key is judged
    // before the value: the last row sends an integer for a boolean key and gets read-only, not a
    // type error. A null value gives E_POINTER, a wrongly typed one E_NOINTERFACE.
    const struct {
        const char16_t* provider;
        const char16_t* key;
        IInspectable* value;
        HRESULT result;
        S status;
    } cases[] = {
        // Exposures of no length are refused before the camera is asked.
        {u"colour", u"ColorFrameSource.Exposure", zeroTicks, S_OK, outOfRange},
        {u"colour", u"ColorFrameSource.Exposure", negativeTicks, S_OK, outOfRange},
        {u"infrared", u"InfraredFrameSource.Exposure", zeroTicks, S_OK, outOfRange},
        // Wrong types: the cast fails and the request completes as Unknown.
        {u"colour", u"ColorFrameSource.Exposure", int32, E_NOINTERFACE, unknown},
        {u"colour", u"ColorFrameSource.AutoExposureEnabled", int32, E_NOINTERFACE, unknown},
        {u"depth", u"DepthFrameSource.MinDepth", int32, E_NOINTERFACE, unknown},
        {u"depth", u"DepthFrameSource.MaxDepth", flag, E_NOINTERFACE, unknown},
        {u"infrared", u"InfraredFrameSource.AutoExposureEnabled", uint16, E_NOINTERFACE, unknown},
        {u"colour", u"ColorFrameSource.Exposure", nullptr, E_POINTER, unknown},
        // Without a camera a well-formed request cannot be carried out.
        {u"colour", u"ColorFrameSource.Exposure", someTicks, S_OK, unknown},
        {u"depth", u"DepthFrameSource.MinDepth", uint16, S_OK, unknown},
        {u"infrared", u"InfraredFrameSource.AutoExposureEnabled", flag, S_OK, unknown},
        // Keys a provider does not take.
        {u"colour", u"ColorFrameSource.ExposureCompensation", int32, S_OK, notSupported},
        {u"colour", u"DepthFrameSource.MinDepth", uint16, S_OK, notSupported},
        {u"depth", u"ColorFrameSource.Exposure", someTicks, S_OK, notSupported},
        {u"infrared", u"InfraredFrameSource.ExposureCompensation", int32, S_OK, notSupported},
        {u"infrared", u"Windows.Unrelated", int32, S_OK, notSupported},
        {u"infrared", u"InfraredFrameSource.ActiveIlluminationEnabled", flag, S_OK, readOnly},
        {u"infrared", u"InfraredFrameSource.AmbientSubtractionEnabled", flag, S_OK, readOnly},
        {u"infrared", u"InfraredFrameSource.StructureLightPatternEnabled", flag, S_OK, readOnly},
        {u"infrared", u"InfraredFrameSource.InterleavedIlluminationEnabled", int32, S_OK, readOnly},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(platform::toUtf8(std::u16string(c.provider) + u" " + c.key));
        // Starts from a status that no row expects, so a request whose status is never written
        // back fails the comparison.
        S status = ABI::Windows::Devices::Perception::PerceptionFrameSourcePropertyChangeStatus_LostControl;
        int completions = 0;
        EXPECT_EQ(PerceptionHost::Instance().ChangeProperty(c.provider, c.key, c.value, &status, &completions), c.result);
        EXPECT_EQ(status, c.status);
        // Holds for the rows that return an error too: the request is completed although the
        // provider raised an exception.
        EXPECT_EQ(completions, 1);
        ATL::CComPtr<IPropertySet> properties;
        ASSERT_EQ(PerceptionHost::Instance().Properties(c.provider, &properties), S_OK);
        // None of the rows ends as accepted, so the key must not show up among the provider's
        // published properties. A provider without a property set has nothing to check.
        if (properties) {
            boolean has = false;
            properties->HasKey(HString(c.key).Get(), &has);
            EXPECT_FALSE(has) << "a refused value was stored";
        }
    }
}

}  // namespace
