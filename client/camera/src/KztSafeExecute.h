#pragma once
// The wrappers every SDK-facing operation of the module runs its body through, so that no
// exception leaves the module: the status form answers the status the exception maps to, the
// value form its default. Each logs under its own signature text, never the failed operation's.
//
// Threads: no state; any thread, several at once.

#include <functional>
#include <utility>

#include "SafeExecuteCore.h"
#include "kzt/KZTCapture.h"

namespace kiv {

inline kztStatus SafeExecuteEx(std::function<kztStatus()> body) {
    std::function<kztStatus()> owned = std::move(body);  // freed before the wrapper returns
    kztStatus result = KZT_STATUS_NO_ERROR;
    kztStatus failure = KZT_STATUS_NO_ERROR;
    if (!detail::RunAtBoundary([&] { result = owned(); },
                               "kztStatus kiv::SafeExecuteEx(std::function<kztStatus ()>)", &failure))
        result = failure;
    owned = nullptr;
    return result;
}

// The status body of an operation whose body has no result.
inline std::function<kztStatus()> StatusBody(std::function<void()> body) {
    return [body = std::move(body)]() -> kztStatus {
        body();
        return KZT_STATUS_NO_ERROR;
    };
}

// The function text of each instance in use.
template <class T, T Default>
struct SafeExecuteText;
template <>
struct SafeExecuteText<int, -1> {
    static constexpr const char* value = "int kiv::SafeExecute<int, -1>(std::function<int ()>)";
};
template <>
struct SafeExecuteText<int, 0> {
    static constexpr const char* value = "int kiv::SafeExecute<int, 0>(std::function<int ()>)";
};
template <>
struct SafeExecuteText<void*, nullptr> {
    static constexpr const char* value =
        "void *kiv::SafeExecute<void *, (void *)nullptr>(std::function<void *()>)";
};
template <>
struct SafeExecuteText<KZTCapture::Device*, nullptr> {
    static constexpr const char* value =
        "KZTCapture::Device *kiv::SafeExecute<KZTCapture::Device *, (KZTCapture::Device *)nullptr>"
        "(std::function<KZTCapture::Device *()>)";
};

template <>
struct SafeExecuteText<KZTProjection*, nullptr> {
    static constexpr const char* value =
        "KZTProjection *kiv::SafeExecute<KZTProjection *, (KZTProjection *)nullptr>"
        "(std::function<KZTProjection *()>)";
};

template <class T, T Default>
T SafeExecute(std::function<T()> body) {
    std::function<T()> owned = std::move(body);
    T result = Default;
    kztStatus ignored = KZT_STATUS_NO_ERROR;
    if (!detail::RunAtBoundary([&] { result = owned(); }, SafeExecuteText<T, Default>::value, &ignored))
        result = Default;
    owned = nullptr;
    return result;
}

}  // namespace kiv
