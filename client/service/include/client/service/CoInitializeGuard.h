#pragma once
// The apartment initialisation that goes with one fetched service interface.

#include <utility>

#include "platform/com.h"

namespace kiv::com {

// Stands for one CoInitializeEx result and undoes it exactly when it succeeded (S_OK or S_FALSE): a
// failed initialisation, RPC_E_CHANGED_MODE included, has nothing to undo. Movable, not copyable; a
// moved-from guard holds E_FAIL and undoes nothing. One thread uses a guard.
class CoInitializeGuard {
  public:
    explicit CoInitializeGuard(HRESULT hr) noexcept : m_hr(hr) {}
    CoInitializeGuard(CoInitializeGuard&& other) noexcept : m_hr(std::exchange(other.m_hr, E_FAIL)) {}
    CoInitializeGuard& operator=(CoInitializeGuard&& other) noexcept {
        if (this != &other) {
            Undo();
            m_hr = std::exchange(other.m_hr, E_FAIL);
        }
        return *this;
    }
    CoInitializeGuard(const CoInitializeGuard&) = delete;
    CoInitializeGuard& operator=(const CoInitializeGuard&) = delete;
    ~CoInitializeGuard() { Undo(); }

    // Joins the calling thread to the multithreaded apartment.
    static CoInitializeGuard Multithreaded() {
        return CoInitializeGuard(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    }

    HRESULT Result() const noexcept { return m_hr; }

  private:
    void Undo() noexcept {
        if (m_hr >= 0) CoUninitialize();
        m_hr = E_FAIL;
    }

    HRESULT m_hr;
};

}  // namespace kiv::com
