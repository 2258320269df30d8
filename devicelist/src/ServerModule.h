#pragma once
// The server's module lock: each list object, each device object and each LockServer hold one;
// DllCanUnloadNow answers S_OK only at 0. Any thread.

namespace tqkiv {

void LockModule();
void UnlockModule();
long ModuleLockCount();

// One module lock for the holder's lifetime.
class ModuleLock {
  public:
    ModuleLock() { LockModule(); }
    ~ModuleLock() { UnlockModule(); }
    ModuleLock(const ModuleLock&) = delete;
    ModuleLock& operator=(const ModuleLock&) = delete;
};

}  // namespace tqkiv
