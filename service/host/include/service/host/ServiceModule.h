#pragma once
// The service program's module: the registration words of its command line, the choice between
// running as a service and as a plain local COM server, ServiceMain with its control handler, and the
// translation of stop, device and power events into the service object's operations.
//
// Threads: construction, WinMain, the local-server message loop and destruction on the main thread.
// In service mode the dispatcher's thread (the main thread) runs HandlerEx, hence OnStop,
// OnDeviceEvent and OnPowerEvent, one control at a time; ServiceMain, InitializeSecurity, the message
// loop and the service object's OnStop run on the service thread. m_eventMutex serialises building
// the service object against device events. The state of the status record changes atomically.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "kiv/IService.h"
#include "platform/service.h"

namespace kiv {
class ICamera;
}

class CZtServiceMavoModule {
public:
    using EventCallback = std::function<void(std::u16string message, unsigned short type)>;

    explicit CZtServiceMavoModule(std::shared_ptr<kiv::ICamera> camera);
    virtual ~CZtServiceMavoModule();
    CZtServiceMavoModule(const CZtServiceMavoModule&) = delete;
    CZtServiceMavoModule& operator=(const CZtServiceMavoModule&) = delete;

    // A new service object; ownership passes to the caller. Called once, by ServiceMain, under
    // m_eventMutex, once the control handler is registered.
    virtual kiv::IService* CreateServiceObject() = 0;

    // The run entry: the registration words of `commandLine` (the whole process command line,
    // program path included), else Start. Returns the process exit code.
    int WinMain(const std::u16string& commandLine, int showCmd);
    long Start(int showCmd);
    long Run(int showCmd);

    void ServiceMain(DWORD argc, LPWSTR* argv);
    DWORD HandlerEx(DWORD control, DWORD eventType, LPVOID eventData);
    DWORD OnDeviceEvent(DWORD eventType, LPVOID eventData);
    DWORD OnPowerEvent(DWORD eventType, LPVOID eventData);
    void OnStop();
    HRESULT InitializeSecurity();

    // The platform module's information entry: at most 255 characters, also printed when the program
    // does not run as a service.
    void LogEvent(const std::u16string& text);
    // One event-log entry under the service name with the given type; nothing when the source
    // cannot be opened. Any thread.
    void ReportEvent(const std::u16string& message, unsigned short type) const;
    // The callback each module hands to its service object, bound to the module.
    EventCallback MakeEventCallback();

    const std::u16string& ServiceName() const { return m_serviceName; }
    DWORD CurrentState() const { return m_state.load(); }
    DWORD ExitCode() const { return m_exitCode; }
    SERVICE_STATUS_HANDLE StatusHandle() const { return m_statusHandle; }
    // The process's module, for the dispatcher's entry points.
    static CZtServiceMavoModule* Instance();

    // Tests: runs ServiceMain's steps from the service object on, as after a successful handler
    // registration with `statusHandle`, without COM and the message loop.
    void BuildServiceObjectForTesting();

protected:
    std::unique_ptr<kiv::IService> m_service;
    std::shared_ptr<kiv::ICamera> m_camera;
    std::mutex m_eventMutex;
    // Exchanged atomically: OnStop (the handler's thread) may undo them while ServiceMain makes them.
    std::atomic<HDEVNOTIFY> m_deviceNotify{nullptr};
    std::atomic<HPOWERNOTIFY> m_powerNotify{nullptr};

private:
    HRESULT RegisterServer(bool perUser);
    HRESULT UnregisterServer(bool perUser);
    HRESULT RegisterAsService();
    HRESULT RegisterAppId(bool service);
    HRESULT UnregisterAppId();
    bool IsInstalled();
    bool Install();
    bool Uninstall();
    void MessageBox(const char16_t* text);
    // The state and exit code are written only by the status code of ServiceControl.cpp: the
    // dispatcher and the loop ask it through these.
    void SetServiceStatus(DWORD state);
    // START_PENDING becomes RUNNING, logged and reported; false when a stop came first.
    bool ReportRunning();
    // The dispatcher could not be started: the failure is the module's exit code.
    long FailDispatch(DWORD error);
    void PostQuit();
    void MessageLoop();
    void UndoRegistrations();

    std::u16string m_serviceName;
    SERVICE_STATUS_HANDLE m_statusHandle = nullptr;
    std::atomic<DWORD> m_state{SERVICE_STOPPED};
    DWORD m_controlsAccepted = SERVICE_ACCEPT_STOP;
    DWORD m_exitCode = 0;
    bool m_runsAsService = true;
    bool m_comInitialized = false;
    bool m_delayShutdown = true;
    // The message loop's quit: set by PostQuit, read by MessageLoop.
    std::mutex m_quitMutex;
    std::condition_variable m_quitChanged;
    bool m_quit = false;  // guarded by m_quitMutex
};

// Builds the module the command-line argument of wWinMain asks for: the multi-camera module when it
// holds "-multi-experimental" (a case-sensitive substring), else the single-camera one.
std::unique_ptr<CZtServiceMavoModule> MakeServiceModule(const std::u16string& commandLineArgument,
                                                        std::shared_ptr<kiv::ICamera> camera);
// Whether that argument selects the multi-camera module.
bool SelectsMultiCamera(const std::u16string& commandLineArgument);

// The program's entry, as wWinMain: `commandLine` is the text after the program path, `fullCommandLine`
// the whole process command line.
int ServiceProgramMain(const std::u16string& commandLine, const std::u16string& fullCommandLine, int showCmd);
