#pragma once
// Private folders for a test (or benchmark) run of the real service program under the
// service-control stand-in, and the helpers that drive it from outside.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace hxtest {

// Runs a program to its end: its exit status (-1 when it did not exit), and what it printed on
// its standard output.
int RunProgram(const std::vector<std::string>& args, std::string* output = nullptr);

// The whole file, or "" when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

// The service's process from its status record, 0 when there is none.
pid_t ServicePid();

// Waits (at most 30 s) until the process has ended.
bool WaitGone(pid_t pid);

// Kills the process and waits (at most 30 s) until it has ended.
void KillAndWait(pid_t pid);

// The service-control stand-in's verb on the service; its exit status and output.
int Sc(const std::string& verb, std::string* output = nullptr);

// A temporary folder whose environment names the registry, runtime folder, event log and camera
// description the programs use; unset and removed again on destruction. A name ending in "XXXXXX"
// is made unique by mkdtemp, any other is taken under the temporary folder as it stands.
class ServiceSandbox {
  public:
    enum class Scope {
        Runtime,  // HX_RUNTIME_DIR alone
        Process,  // and HX_REGISTRY_PATH
        Service,  // and a 0700 "run", the event log and a one-camera description
    };

    explicit ServiceSandbox(const std::string& name, Scope scope = Scope::Service);
    ~ServiceSandbox();
    ServiceSandbox(const ServiceSandbox&) = delete;
    ServiceSandbox& operator=(const ServiceSandbox&) = delete;

    // Whether the folder was made.
    bool ok() const { return ok_; }
    const std::filesystem::path& dir() const { return dir_; }

    // Registers the service program as a service ("-Service"); its exit status.
    static int Install();
    // Starts or stops it through service control; the exit status and what was said.
    static int Start(std::string* said = nullptr) { return Sc("start", said); }
    static int Stop(std::string* said = nullptr) { return Sc("stop", said); }

  private:
    std::filesystem::path dir_;
    Scope scope_;
    bool ok_ = false;
};

}  // namespace hxtest
