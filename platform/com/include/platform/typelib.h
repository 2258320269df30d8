#pragma once
// Type libraries: loading one from a module's TYPELIB resource (or a type-library file), and its
// registration under HKCR\TypeLib and HKCR\Interface.
//
// The library is a text of lines (a module carries it as resource TYPELIB 1, a ".tlb" file holds
// the same text):
//   typelib 1
//   library {libid} MAJOR.MINOR win64 Name
//   importlib stdole2.tlb
//   interface {iid} Name [oleautomation] [dual] [nonextensible]
//   coclass {clsid} Name [creatable]
//   record Name SIZE ALIGNMENT [field:type ...]
//   enum Name [MEMBER=value ...]
//
// Registration writes HKCR\TypeLib\{libid}\MAJOR.MINOR (default: the name) with FLAGS "0",
// 0\win64 (the path) and HELPDIR, and for each oleautomation or dual interface HKCR\Interface\{iid}
// (the name, ProxyStubClsid32 and ProxyStubClsid: the automation marshaler, TypeLib: the libid with
// Version). Unregistration removes the version key (and the libid key once empty) and every
// interface key that names this library and version.

#include "platform/com_export.h"
#include "platform/oleauto.h"

#include "platform/locale.h"
enum SYSKIND : int { SYS_WIN16 = 0, SYS_WIN32 = 1, SYS_MAC = 2, SYS_WIN64 = 3 };
enum REGKIND : int { REGKIND_DEFAULT = 0, REGKIND_REGISTER = 1, REGKIND_NONE = 2 };
enum TYPEKIND : int {
    TKIND_ENUM = 0,
    TKIND_RECORD,
    TKIND_MODULE,
    TKIND_INTERFACE,
    TKIND_DISPATCH,
    TKIND_COCLASS,
    TKIND_ALIAS,
    TKIND_UNION,
};
constexpr WORD TYPEFLAG_FCANCREATE = 0x2;
constexpr WORD TYPEFLAG_FDUAL = 0x40;
constexpr WORD TYPEFLAG_FNONEXTENSIBLE = 0x80;
constexpr WORD TYPEFLAG_FOLEAUTOMATION = 0x100;

struct TLIBATTR {
    GUID guid;
    LCID lcid;
    SYSKIND syskind;
    WORD wMajorVerNum;
    WORD wMinorVerNum;
    WORD wLibFlags;
};

constexpr HRESULT TYPE_E_CANTLOADLIBRARY = MakeHResult(0x80029C4Au);
constexpr HRESULT TYPE_E_REGISTRYACCESS = MakeHResult(0x8002801Cu);
constexpr HRESULT TYPE_E_INVALIDSTATE = MakeHResult(0x80028029u);

struct ITypeLib : IUnknown {
    virtual UINT GetTypeInfoCount() = 0;
    virtual HRESULT GetTypeInfoType(UINT index, TYPEKIND* kind) = 0;
    // Stands for GetTypeInfo and the type's attributes: its id and TYPEFLAG_ flags.
    virtual HRESULT GetTypeGuid(UINT index, GUID* guid, WORD* typeFlags) = 0;
    virtual HRESULT GetLibAttr(TLIBATTR** attributes) = 0;
    // index -1: the library; any pointer may be null.
    virtual HRESULT GetDocumentation(INT index, BSTR* name, BSTR* docString, DWORD* helpContext, BSTR* helpFile) = 0;
    virtual void ReleaseTLibAttr(TLIBATTR* attributes) = 0;

protected:
    ~ITypeLib() = default;
};
HX_DEFINE_IID(ITypeLib, 0x00020402, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

// A module's TYPELIB 1, else the file read as type-library text. TYPE_E_CANTLOADLIBRARY when
// neither holds a library; REGKIND_REGISTER also registers it at that path.
HX_COM_API HRESULT LoadTypeLibEx(LPCOLESTR szFile, REGKIND regkind, ITypeLib** pptlib);
HX_COM_API HRESULT RegisterTypeLib(ITypeLib* ptlib, LPCOLESTR szFullPath, LPCOLESTR szHelpDir);
HX_COM_API HRESULT UnRegisterTypeLib(REFGUID libID, WORD wVerMajor, WORD wVerMinor, LCID lcid, SYSKIND syskind);
HX_COM_API HRESULT RegisterTypeLibForUser(ITypeLib* ptlib, OLECHAR* szFullPath, OLECHAR* szHelpDir);
HX_COM_API HRESULT UnRegisterTypeLibForUser(REFGUID libID, WORD wVerMajor, WORD wVerMinor, LCID lcid,
                                            SYSKIND syskind);
