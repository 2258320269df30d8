#pragma once
// The registrar: runs a registry script of the class-registration syntax, and removes what it wrote.
//
//   HKCR
//   {
//       NoRemove CLSID
//       {
//           ForceRemove {...} = s 'Name'
//           {
//               InprocServer32 = s '%MODULE%'
//               {
//                   val ThreadingModel = s 'Both'
//               }
//           }
//       }
//   }
//
// Roots: HKCR, HKLM, HKCU (or their long names). A key is a bare word or a 'quoted' name, optionally
// with a default value (= s 'text', = e 'text' expandable, = d 'number'), and a block of sub-keys and
// named values (val Name = ...). NoRemove keys are kept on removal (only what the script puts inside
// them goes); ForceRemove keys are removed with everything below them before they are written again;
// Delete keys are removed on registration. %NAME% is replaced by the text given with AddReplacement
// (%% is one %). Text in quotes doubles a quote to hold one.
//
// Failures: E_INVALIDARG for a script that does not parse (nothing is written then), the registry's
// error as HRESULT_FROM_WIN32 otherwise. Thread-safety: one object per thread.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/com_export.h"
#include "platform/hresult.h"
#include "platform/types.h"

namespace platform::com {

class HX_COM_API Registrar {
public:
    void AddReplacement(std::u16string_view name, std::u16string_view text);
    // Per user, HKCR in a script means HKEY_CURRENT_USER\Software\Classes.
    void SetPerUser(bool perUser) { perUser_ = perUser; }
    HRESULT StringRegister(std::u16string_view script);
    HRESULT StringUnregister(std::u16string_view script);

private:
    std::vector<std::pair<std::u16string, std::u16string>> replacements_;
    bool perUser_ = false;
};

// An in-process server's own registration: its REGISTRY resource `number` run with %MODULE% (the
// module's path) and the given replacements, HKCR meaning the user's classes when `perUser`.
HX_COM_API HRESULT RunModuleScript(HMODULE module, WORD number, bool doRegister, bool perUser,
                                   const std::vector<std::pair<std::u16string, std::u16string>>& replacements = {});
// Its type library, TYPELIB 1 of the module or else the ".tlb" file beside it of the module's name,
// registered for all users or for the current user.
HX_COM_API HRESULT RegisterModuleTypeLib(HMODULE module, bool perUser);

}  // namespace platform::com
