// The module's construction, its run entry with the registration words, and the two run modes.

#include "service/host/ServiceModule.h"

#include <unistd.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "ModuleLog.h"
#include "kiv/ScopeLog.h"
#include "platform/clock.h"
#include "platform/com.h"
#include "platform/comremote.h"
#include "platform/comserver.h"
#include "platform/errors.h"
#include "platform/eventlog.h"
#include "platform/guid.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/shm.h"
#include "platform/strings.h"
#include "service/ZtServiceMavo.h"
#include "service/com/ZtCamera.h"

namespace {

constexpr UINT kServiceNameResource = 100;
// Applied at the end of Run only when the process is a plain local server and m_delayShutdown is
// set.
constexpr auto kLocalServerPause = std::chrono::milliseconds(1000);
constexpr auto kClientsReleased = std::chrono::milliseconds(5000);

// Not owned. The constructor sets it and the destructor clears it. ServiceMainEntry needs it
// because the service dispatcher takes a plain function pointer that cannot carry an object.
CZtServiceMavoModule* g_module = nullptr;

std::u16string AppIdKey() { return u"AppID\\" + platform::guidToU16String(APPID_TavrixKIVM710); }

// Turns a registry status into an HRESULT, so that callers can test it with FAILED.
// ERROR_FILE_NOT_FOUND, which is 2, becomes 0x80070002.
HRESULT FromStatus(LSTATUS status) {
    return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(status));
}

// A null module handle means the running executable. If the call fails, the length is 0 and the
// result is an empty string.
std::u16string ModulePath() {
    char16_t path[4096] = {};
    const DWORD length = GetModuleFileNameW(nullptr, path, 4096);
    return std::u16string(path, length);
}

// Compares the word after '-' or '/' in `token` with `word`, ignoring case; the token ends at its end.
bool IsWord(const std::u16string& token, const char16_t* word) {
    // A lone "-" has size 1 and is refused here, so the word compared below is never empty.
    if (token.size() < 2 || (token[0] != u'-' && token[0] != u'/')) return false;
    const std::u16string rest = token.substr(1);
    const std::u16string expected = word;
    // The whole word has to match. Without the length test "-RegServerPerUser" would also pass as
    // "RegServer", which WinMain tries first.
    if (rest.size() != expected.size()) return false;
    for (size_t i = 0; i < rest.size(); ++i) {
        char16_t a = rest[i], b = expected[i];
        // Only A to Z are folded, which is enough for the ASCII words WinMain asks for.
        if (a >= u'A' && a <= u'Z') a = char16_t(a - u'A' + u'a');
        if (b >= u'A' && b <= u'Z') b = char16_t(b - u'A' + u'a');
        if (a != b) return false;
    }
    return true;
}

// Words end at a blank, a tab or the end of the text.
std::vector<std::u16string> Tokens(const std::u16string& commandLine) {
    // Quotes have no special meaning here, so a quoted program path with a blank in it yields
    // several tokens. The first of them starts with the quote character and is therefore no switch
    // for IsWord.
    std::vector<std::u16string> tokens;
    std::u16string current;
    for (char16_t c : commandLine) {
        if (c == u' ' || c == u'\t') {
            // The test for empty keeps runs of blanks from producing empty tokens: "a", two blanks
            // and "b" give two tokens.
            if (!current.empty()) tokens.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it is cleared before the next word
            // is collected.
            current.clear();
        } else {
            current += c;
        }
    }
    // The last word has no blank after it and is added here.
    if (!current.empty()) tokens.push_back(std::move(current));
    return tokens;
}

}  // namespace

CZtServiceMavoModule::CZtServiceMavoModule(std::shared_ptr<kiv::ICamera> camera) : m_camera(std::move(camera)) {
    const char16_t* text = nullptr;
    // With a buffer size of 0, LoadStringW stores a pointer to the resource text itself instead of
    // copying it. That text need not end in a zero, so the returned length is the only valid
    // bound.
    const int length = LoadStringW(nullptr, kServiceNameResource, reinterpret_cast<LPWSTR>(&text), 0);
    // At most 256 characters are taken: a resource of 300 is cut to 256. A missing or empty
    // resource falls back to the built-in name. The name is used for the service, the LocalService
    // value and the event source alike.
    m_serviceName = length > 0 && text ? std::u16string(text, size_t(std::min(length, 256))) : u"TavrixKIVM710";
    g_module = this;
}

CZtServiceMavoModule::~CZtServiceMavoModule() {
    // Released explicitly while m_serviceName still exists, because the callback handed to the
    // service object reads it through ReportEvent.
    m_service.reset();
    // A module constructed later may have taken the pointer over, and it must then stay.
    if (g_module == this) g_module = nullptr;
}

CZtServiceMavoModule* CZtServiceMavoModule::Instance() { return g_module; }

void CZtServiceMavoModule::BuildServiceObjectForTesting() {
    std::lock_guard lock(m_eventMutex);
    // The argument is evaluated first, so the new object is built before an earlier one is
    // released.
    m_service.reset(CreateServiceObject());
}

// Picks one action from the command line. Registration words are searched first, and the leftmost
// one wins. "Service" counts only when none of them is present, so "-Service -UnregServer"
// unregisters. With no known word the program starts serving, and Start works out the mode from
// the registry.
int CZtServiceMavoModule::WinMain(const std::u16string& commandLine, int showCmd) {
    const std::vector<std::u16string> tokens = Tokens(commandLine);
    for (const std::u16string& token : tokens) {
        if (IsWord(token, u"UnregServer")) return UnregisterServer(false);
        if (IsWord(token, u"RegServer")) return RegisterServer(false);
        if (IsWord(token, u"UnregServerPerUser")) return UnregisterServer(true);
        if (IsWord(token, u"RegServerPerUser")) return RegisterServer(true);
    }
    for (const std::u16string& token : tokens)
        if (IsWord(token, u"Service")) return RegisterAsService();
    return static_cast<int>(Start(showCmd));
}

// ---- Registration ------------------------------------------------------------------------------------

void CZtServiceMavoModule::MessageBox(const char16_t* text) { MessageBoxW(nullptr, text, m_serviceName.c_str(), MB_OK); }

// Brings the AppID key and the service entry into the state asked for, whatever was registered
// before. The LocalService value written here is what Start later reads to choose between service
// and local server.
HRESULT CZtServiceMavoModule::RegisterAppId(bool service) {
    // An installed service goes first: callers rely on registration removing it, so it stays, but
    // is no longer silent.
    if (IsInstalled()) {
        MODULE_LOG(tqsdk::LOG_INFO, moduletext::kRegisterAppId, "Removing the installed service %s before registering",
                   platform::toUtf8(m_serviceName).c_str());
        if (!Uninstall()) return E_FAIL;
    }
    HKEY key = nullptr;
    LSTATUS st = RegCreateKeyExW(HKEY_CLASSES_ROOT, AppIdKey().c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                 KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (st != ERROR_SUCCESS) return FromStatus(st);
    // Deleted in both modes, so that registering as a plain local server after a service
    // registration leaves no value behind. A value that was not there counts as success.
    st = RegDeleteValueW(key, u"LocalService");
    if (st == ERROR_FILE_NOT_FOUND) st = ERROR_SUCCESS;
    // REG_SZ data is counted in bytes with its terminator: the 13 characters of "TavrixKIVM710"
    // give (13 + 1) * 2 = 28.
    if (st == ERROR_SUCCESS && service)
        st = RegSetValueExW(key, u"LocalService", 0, REG_SZ, reinterpret_cast<const BYTE*>(m_serviceName.c_str()),
                            static_cast<DWORD>((m_serviceName.size() + 1) * sizeof(char16_t)));
    RegCloseKey(key);
    if (st != ERROR_SUCCESS) return FromStatus(st);
    if (service && !IsInstalled() && !Install()) return E_FAIL;
    return S_OK;
}

// Removes only the LocalService value; the AppID key itself stays. A missing key or value means
// there is nothing to undo and counts as success, so the call can be repeated.
HRESULT CZtServiceMavoModule::UnregisterAppId() {
    HKEY key = nullptr;
    const LSTATUS st = RegOpenKeyExW(HKEY_CLASSES_ROOT, AppIdKey().c_str(), 0, KEY_ALL_ACCESS, &key);
    if (st == ERROR_FILE_NOT_FOUND) return S_OK;
    if (st != ERROR_SUCCESS) return FromStatus(st);
    LSTATUS deleted = RegDeleteValueW(key, u"LocalService");
    RegCloseKey(key);
    if (deleted == ERROR_FILE_NOT_FOUND) deleted = ERROR_SUCCESS;
    return FromStatus(deleted);
}

// The class scripts write HKCR the same way for both; the per-user words are accepted as the
// platform's are, over the one classes root this registry has.
HRESULT CZtServiceMavoModule::RegisterServer(bool) {
    // Passing false leaves no LocalService value, so the next plain start takes the local server
    // branch of Start.
    HRESULT hr = RegisterAppId(false);
    if (FAILED(hr)) return hr;
    return RegisterZt3dCameraM710(ModulePath());
}

HRESULT CZtServiceMavoModule::RegisterAsService() {
    // The AppID step comes first, and the class is registered only if the service could be
    // installed.
    HRESULT hr = RegisterAppId(true);
    if (FAILED(hr)) return hr;
    return RegisterZt3dCameraM710(ModulePath());
}

// Undoes the registration in reverse: class entries, then the service, then the AppID value. A
// failure ends the sequence and leaves the later steps undone.
HRESULT CZtServiceMavoModule::UnregisterServer(bool) {
    HRESULT hr = UnregisterZt3dCameraM710();
    if (FAILED(hr)) return hr;
    if (!Uninstall()) return E_FAIL;
    return UnregisterAppId();
}

// Tells whether a service of this name can be opened. The result is also false when the service
// manager itself cannot be opened.
bool CZtServiceMavoModule::IsInstalled() {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager) return false;
    SC_HANDLE service = OpenServiceW(manager, m_serviceName.c_str(), SERVICE_QUERY_STATUS);
    const bool installed = service != nullptr;
    if (service) CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return installed;
}

// Creates the service entry for manual start; it does not start the service.
bool CZtServiceMavoModule::Install() {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager) {
        MessageBox(u"Could not open Service Manager");
        return false;
    }
    // The quotes keep a path with blanks together as one program name. No switch is added, since
    // Start recognizes service mode by the LocalService value.
    const std::u16string command = u"\"" + ModulePath() + u"\"";
    // The dependency list must end in two zeros: one is written in the literal and the other is
    // the literal's own terminator.
    SC_HANDLE service = CreateServiceW(manager, m_serviceName.c_str(), m_serviceName.c_str(), SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                       command.c_str(), nullptr, nullptr, u"RPCSS\0", nullptr, nullptr);
    if (!service) {
        CloseServiceHandle(manager);
        MessageBox(u"Could not start service");
        return false;
    }
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return true;
}

bool CZtServiceMavoModule::Uninstall() {
    // Nothing installed counts as done, which lets UnregisterServer run on a machine that never
    // had the service.
    if (!IsInstalled()) return true;
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager) {
        MessageBox(u"Could not open Service Manager");
        return false;
    }
    SC_HANDLE service = OpenServiceW(manager, m_serviceName.c_str(), SERVICE_STOP | SERVICE_DELETE_ACCESS);
    if (!service) {
        CloseServiceHandle(manager);
        MessageBox(u"Could not open service");
        return false;
    }
    SERVICE_STATUS status{};
    // A failed stop does not prevent the deletion below. A service that is not running or cannot
    // take the control right now is an expected case and raises no message.
    if (!ControlService(service, SERVICE_CONTROL_STOP, &status)) {
        const DWORD error = GetLastError();
        if (error != ERROR_SERVICE_NOT_ACTIVE && error != ERROR_SERVICE_CANNOT_ACCEPT_CTRL)
            MessageBox(u"Could not stop service");
    }
    const bool deleted = DeleteService(service);
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    if (!deleted) MessageBox(u"Could not delete service");
    return deleted;
}

// ---- Run modes -----------------------------------------------------------------------------------------

namespace {
void ServiceMainEntry(DWORD argc, LPWSTR* argv) {
    if (CZtServiceMavoModule* module = CZtServiceMavoModule::Instance()) module->ServiceMain(argc, argv);
}
}  // namespace

// The registry, not the command line, decides the mode. A string value LocalService under the
// AppID key means the service dispatcher runs the module; otherwise it runs here as a local server
// until its last client leaves. An AppID key that cannot be opened ends in FailDispatch.
long CZtServiceMavoModule::Start(int showCmd) {
    kiv::ScopeLog trace(moduletext::kStart);
    HKEY appIds = nullptr;
    LSTATUS st = RegOpenKeyExW(HKEY_CLASSES_ROOT, u"AppID", 0, KEY_READ, &appIds);
    HKEY key = nullptr;
    if (st == ERROR_SUCCESS) {
        st = RegOpenKeyExW(appIds, platform::guidToU16String(APPID_TavrixKIVM710).c_str(), 0, KEY_READ, &key);
        RegCloseKey(appIds);
    }
    if (st != ERROR_SUCCESS) return FailDispatch(static_cast<DWORD>(st));
    DWORD type = 0, size = 0;
    // No data buffer is passed because only the presence and type of the value matter; the name
    // handed to the dispatcher is m_serviceName.
    st = RegQueryValueExW(key, u"LocalService", nullptr, &type, nullptr, &size);
    RegCloseKey(key);
    if (st == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ)) {
        m_runsAsService = true;
        // The service table takes a writable, zero-terminated name, so the string is copied. The
        // copy has to live until the dispatcher returns.
        std::vector<char16_t> name(m_serviceName.begin(), m_serviceName.end());
        name.push_back(u'\0');
        const SERVICE_TABLE_ENTRYW table[] = {{name.data(), ServiceMainEntry}, {nullptr, nullptr}};
        // Blocks until the service has stopped; the work happens in ServiceMainEntry meanwhile.
        if (!StartServiceCtrlDispatcherW(table)) return FailDispatch(GetLastError());
        return static_cast<long>(ExitCode());
    }
    m_runsAsService = false;
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // A failed initialization must not be paired with CoUninitialize, so this returns before the
    // flag is set.
    if (FAILED(hr)) return hr;
    m_comInitialized = true;
    const long result = Run(showCmd);
    CoUninitialize();
    m_comInitialized = false;
    return result;
}

void CZtServiceMavoModule::PostQuit() {
    // Notified under the lock: the loop's thread may destroy the module as soon as it is released.
    std::lock_guard lock(m_quitMutex);
    // The request is kept as a flag, so a quit posted before MessageLoop starts waiting is not
    // lost.
    m_quit = true;
    m_quitChanged.notify_all();
}

void CZtServiceMavoModule::MessageLoop() {
    std::unique_lock lock(m_quitMutex);
    // The predicate handles both a quit that is already pending and a spurious wakeup.
    m_quitChanged.wait(lock, [this] { return m_quit; });
    // Cleared so that a later call waits for a new request.
    m_quit = false;
}

// Serves the class from registration to revocation, in both modes. The factory is registered
// suspended, the end of the loop is arranged, and only then are clients let in. Failures up to the
// registration return at once; after it, every path goes through the revocation.
long CZtServiceMavoModule::Run(int) {
    kiv::ScopeLog trace(moduletext::kRun);
    HRESULT hr = S_OK;
    if (m_runsAsService) {
        hr = InitializeSecurity();
        if (FAILED(hr)) return hr;
    }
    // The only way a service killed with live sections gets them back.
    if (const size_t removed = platform::CleanStaleSections())
        MODULE_LOG(tqsdk::LOG_INFO, moduletext::kRun, "Removed %zu sections of a service that died", removed);
    auto* factory = new CZt3dCameraFactory();
    DWORD cookie = 0;
    // Suspended registration keeps clients out until CoResumeClassObjects, when the shutdown
    // monitor is launched or the running state is reported.
    hr = CoRegisterClassObject(CLSID_Zt3dCameraM710, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED,
                               &cookie);
    // Gives up the creator's reference; a successful registration holds its own. After a failed
    // one this lets go of the factory.
    factory->Release();
    if (FAILED(hr)) {
        if (hr == CO_E_OBJISREG)
            LogEvent(u"Another instance of " + m_serviceName + u" serves its class already");
        return hr;
    }
    if (!m_runsAsService) {
        // The shutdown monitor: the last client's release ends the loop.
        std::thread([this] {
            platform::com::WaitServerReleased(std::chrono::milliseconds(0));
            PostQuit();
        }).detach();
    } else {
        // A stop that came first is not overwritten.
        ReportRunning();
    }
    hr = CoResumeClassObjects();
    // Without a successful resume there is nothing to wait for, and control goes straight to the
    // revocation.
    if (hr == S_OK) MessageLoop();
    // Revoking ends every client's connection; their objects are then released on the transport's
    // workers, and the last device object closes the camera there. Both end before the stop is
    // reported and the program leaves main.
    const HRESULT revoked = CoRevokeClassObject(cookie);
    // The wait is bounded by 5000 ms. If it runs out, that is logged and the shutdown goes on.
    if (!platform::com::remote::Runtime::Process().WaitIdle(kClientsReleased))
        MODULE_LOG(tqsdk::LOG_ERROR, moduletext::kRun, "Clients' objects still held %lld ms after the stop",
                   static_cast<long long>(kClientsReleased.count()));
    // The first error wins: a failed revocation is returned only when the resume had succeeded.
    if (SUCCEEDED(hr)) {
        if (FAILED(revoked)) hr = revoked;
        if (!m_runsAsService && m_delayShutdown) platform::clock()->sleepFor(kLocalServerPause);
    }
    return hr;
}

// Opens and closes the event source for each record. If it cannot be opened the message is
// dropped, so logging never fails the caller.
void CZtServiceMavoModule::ReportEvent(const std::u16string& message, unsigned short type) const {
    HANDLE source = RegisterEventSourceW(nullptr, m_serviceName.c_str());
    if (!source) return;
    LPCWSTR strings[] = {message.c_str()};
    ReportEventW(source, type, 0, 0, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(source);
}

void CZtServiceMavoModule::LogEvent(const std::u16string& text) {
    // Texts are cut to 255 characters: one of 300 loses its last 45, and a shorter one stays
    // whole.
    const std::u16string cut = text.substr(0, 255);
    // Standard output is used only outside service mode; the event log gets the text in both.
    if (!m_runsAsService) std::printf("%s\n", platform::toUtf8(cut).c_str());
    ReportEvent(cut, EVENTLOG_INFORMATION_TYPE);
}

CZtServiceMavoModule::EventCallback CZtServiceMavoModule::MakeEventCallback() {
    // The callback keeps a bare pointer to this module, so it must not be called after the module
    // is gone.
    return [this](std::u16string message, unsigned short type) { ReportEvent(message, type); };
}
