// Type libraries from a module's TYPELIB resource or a type-library file, and their registration.

#include "platform/typelib.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "platform/comobject.h"
#include "platform/guid.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/strings.h"

namespace {

// The automation marshaler every oleautomation interface is carried by.
constexpr char16_t kAutomationMarshaler[] = u"{00020424-0000-0000-C000-000000000046}";

// One declared type. Records and enums keep a zero GUID and no flags, since their lines carry
// neither.
struct TypeEntry {
    TYPEKIND kind;
    GUID guid;
    std::string name;
    WORD flags = 0;
};

struct Library {
    TLIBATTR attributes{};
    std::string name;
    std::vector<TypeEntry> types;
};

// Accepts exactly two decimal parts, each at most 65535: "1.10" gives 1 and 10. The limit of 11
// characters fits "65535.65535" and keeps a part to nine digits, so the sums cannot overflow
// before the range check. A second dot fails the digit test.
bool parseVersion(const std::string& text, WORD& major, WORD& minor) {
    const size_t dot = text.find('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == text.size() || text.size() > 11) return false;
    unsigned long a = 0, b = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (i == dot) continue;
        if (text[i] < '0' || text[i] > '9') return false;
        (i < dot ? a : b) = (i < dot ? a : b) * 10 + unsigned(text[i] - '0');
    }
    if (a > 0xFFFF || b > 0xFFFF) return false;
    major = WORD(a), minor = WORD(b);
    return true;
}

// Reads one declaration per line, with words split on white space; blank lines are skipped. The
// first other line must be "typelib 1", and exactly one library line must follow somewhere. After
// a false return lib may be partly filled, so the caller must discard it.
bool parseLibrary(const std::string& text, Library& lib) {
    std::istringstream lines(text);
    std::string line;
    bool header = false, haveLibrary = false;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string word;
        if (!(words >> word)) continue;
        if (!header) {
            std::string version;
            if (word != "typelib" || !(words >> version) || version != "1") return false;
            header = true;
            continue;
        }
        if (word == "importlib") continue;
        if (word == "record" || word == "enum") {
            // Declared for the library's clients; nothing of them is registered.
            TypeEntry type{word == "record" ? TKIND_RECORD : TKIND_ENUM, GUID{}, {}, 0};
            if (!(words >> type.name)) return false;
            // A record has its size and alignment between the name and the members, so they must
            // be read before the member loop.
            if (type.kind == TKIND_RECORD) {
                unsigned long size = 0, alignment = 0;
                if (!(words >> size >> alignment) || size == 0 || alignment == 0) return false;
            }
            // Members are only checked for their separator, ':' in a record and '=' in an enum,
            // and are not kept.
            for (std::string member; words >> member;)
                if (member.find(type.kind == TKIND_RECORD ? ':' : '=') == std::string::npos) return false;
            lib.types.push_back(std::move(type));
            continue;
        }
        // From here on each kind of line has a GUID as its second word: library, interface or
        // coclass.
        std::string id, second;
        if (!(words >> id)) return false;
        auto guid = platform::parseGuid(id);
        if (!guid) return false;
        if (word == "library") {
            std::string version, sys;
            // A second library line is an error, so the attributes cannot be overwritten by a
            // later one.
            if (haveLibrary || !(words >> version >> sys >> lib.name)) return false;
            if (!parseVersion(version, lib.attributes.wMajorVerNum, lib.attributes.wMinorVerNum)) return false;
            if (sys == "win64") lib.attributes.syskind = SYS_WIN64;
            else if (sys == "win32") lib.attributes.syskind = SYS_WIN32;
            else return false;
            lib.attributes.guid = *guid;
            haveLibrary = true;
            continue;
        }
        TypeEntry type{};
        if (word == "interface") type.kind = TKIND_INTERFACE;
        else if (word == "coclass") type.kind = TKIND_COCLASS;
        else return false;
        type.guid = *guid;
        if (!(words >> type.name)) return false;
        for (std::string flag; words >> flag;) {
            // An unknown flag makes the whole library invalid. "dual" also sets the oleautomation
            // flag, so a dual interface is registered even if its line does not say
            // "oleautomation".
            if (flag == "oleautomation") type.flags |= TYPEFLAG_FOLEAUTOMATION;
            else if (flag == "dual") type.flags |= TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION;
            else if (flag == "nonextensible") type.flags |= TYPEFLAG_FNONEXTENSIBLE;
            else if (flag == "creatable") type.flags |= TYPEFLAG_FCANCREATE;
            else return false;
        }
        lib.types.push_back(std::move(type));
    }
    return haveLibrary;
}

// Read-only view of a parsed Library. Type indexes run from 0 in the order of the declarations,
// and one past the end gives TYPE_E_ELEMENTNOTFOUND.
class TypeLib final : public platform::com::Object<ITypeLib> {
public:
    explicit TypeLib(Library lib) : lib_(std::move(lib)) {}
    UINT GetTypeInfoCount() override { return UINT(lib_.types.size()); }
    HRESULT GetTypeInfoType(UINT index, TYPEKIND* kind) override {
        if (!kind) return E_INVALIDARG;
        if (index >= lib_.types.size()) return TYPE_E_ELEMENTNOTFOUND;
        *kind = lib_.types[index].kind;
        return S_OK;
    }
    HRESULT GetTypeGuid(UINT index, GUID* guid, WORD* flags) override {
        if (!guid || !flags) return E_INVALIDARG;
        if (index >= lib_.types.size()) return TYPE_E_ELEMENTNOTFOUND;
        *guid = lib_.types[index].guid;
        *flags = lib_.types[index].flags;
        return S_OK;
    }
    // Hands out a heap copy that the caller must give back through ReleaseTLibAttr, which deletes
    // it.
    HRESULT GetLibAttr(TLIBATTR** attributes) override {
        if (!attributes) return E_INVALIDARG;
        *attributes = new (std::nothrow) TLIBATTR(lib_.attributes);
        return *attributes ? S_OK : E_OUTOFMEMORY;
    }
    // Index -1 means the library itself. Each out pointer may be null when the caller does not
    // want that part; the name is a new BSTR that the caller frees.
    HRESULT GetDocumentation(INT index, BSTR* name, BSTR* doc, DWORD* context, BSTR* file) override {
        if (index < -1 || index >= INT(lib_.types.size())) return TYPE_E_ELEMENTNOTFOUND;
        const std::string& text = index == -1 ? lib_.name : lib_.types[size_t(index)].name;
        if (name) *name = SysAllocString(platform::toUtf16(text).c_str());
        if (doc) *doc = nullptr;
        if (context) *context = 0;
        if (file) *file = nullptr;
        return S_OK;
    }
    void ReleaseTLibAttr(TLIBATTR* attributes) override { delete attributes; }

private:
    const Library lib_;
};

// Copies the TYPELIB resource with id 1 out of the module at path. False means that the path is
// not a loadable module or has no such resource, and LoadTypeLibEx then reads the path as a plain
// file.
bool moduleText(const std::u16string& path, std::string& text) {
    HMODULE module = GetModuleHandleW(path.c_str());
    bool loadedHere = false;
    // GetModuleHandleW takes no reference, so only a module loaded here may be freed below.
    // Freeing one that was already loaded would drop somebody else's reference.
    if (!module) {
        module = LoadLibraryExW(path.c_str(), nullptr, 0);
        loadedHere = module != nullptr;
    }
    if (!module) return false;
    bool found = false;
    if (HRSRC resource = FindResourceExW(module, u"TYPELIB", MAKEINTRESOURCEW(1), 0)) {
        const auto* data = static_cast<const char*>(LockResource(LoadResource(module, resource)));
        // The text must be copied now, because the resource data goes away when the module is
        // unloaded.
        text.assign(data, SizeofResource(module, resource));
        found = true;
    }
    if (loadedHere) FreeLibrary(module);
    return found;
}

// Where a registration writes: HKCR, or per user HKEY_CURRENT_USER\Software\Classes.
struct Classes {
    HKEY hive = HKEY_CLASSES_ROOT;
    // Must end in a backslash when not empty, since at() simply joins it to the path.
    std::u16string prefix;
    std::u16string at(const std::u16string& path) const { return prefix + path; }
};
// The default members serve here: HKEY_CLASSES_ROOT with no prefix.
const Classes kAllUsers{};
const Classes kUser{HKEY_CURRENT_USER, u"Software\\Classes\\"};

// Creates the key if needed and writes one string value; a null name means the key's default
// value. Registry failures are all reported as TYPE_E_REGISTRYACCESS.
HRESULT setDefault(const Classes& classes, const std::u16string& path, const std::u16string& text,
                   const WCHAR* name = nullptr) {
    HKEY key = nullptr;
    LSTATUS st = RegCreateKeyExW(classes.hive, classes.at(path).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                 KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (st != ERROR_SUCCESS) return TYPE_E_REGISTRYACCESS;
    // The size is in bytes and includes the terminating zero: "win64" takes 6 characters, 12
    // bytes.
    st = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                        DWORD((text.size() + 1) * sizeof(WCHAR)));
    RegCloseKey(key);
    return st == ERROR_SUCCESS ? S_OK : TYPE_E_REGISTRYACCESS;
}

// Returns an empty string when the value is missing, is not a string or does not fit in 128
// characters. For unregisterIn that simply means no match.
std::u16string readDefault(const Classes& classes, const std::u16string& path, const WCHAR* name = nullptr) {
    WCHAR buffer[128] = {};
    DWORD bytes = sizeof buffer;
    if (RegGetValueW(classes.hive, classes.at(path).c_str(), name, RRF_RT_REG_SZ, nullptr, buffer, &bytes) !=
        ERROR_SUCCESS)
        return {};
    return std::u16string(buffer, platform::wcsnlen(buffer, 128));
}

// Used for both registering and unregistering, so that the two build the same key name: 1 and 10
// give "1.10".
std::u16string versionText(WORD major, WORD minor) {
    return platform::toUtf16(std::to_string(major) + "." + std::to_string(minor));
}

}  // namespace

// Tries path as a module first, then as a file of library text. Except with REGKIND_REGISTER
// nothing is written to the registry. On failure *out is null.
HRESULT LoadTypeLibEx(LPCOLESTR file, REGKIND regkind, ITypeLib** out) {
    if (!file || !out) return E_INVALIDARG;
    *out = nullptr;
    const std::u16string path(file);
    std::string text;
    if (!moduleText(path, text)) {
        std::ifstream in(platform::toUtf8(path), std::ios::binary);
        if (!in) return TYPE_E_CANTLOADLIBRARY;
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        // A file of more than 1 MiB is turned down before parsing.
        if (text.size() > (1u << 20)) return TYPE_E_CANTLOADLIBRARY;
    }
    Library lib;
    try {
        if (!parseLibrary(text, lib)) return TYPE_E_CANTLOADLIBRARY;
        *out = new TypeLib(std::move(lib));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    if (regkind == REGKIND_REGISTER) {
        // Registration needs a path that starts with '/', so a relative one that loads well still
        // fails here. The new object is then released and the caller gets no library.
        HRESULT hr = RegisterTypeLib(*out, file, nullptr);
        if (FAILED(hr)) {
            (*out)->Release();
            *out = nullptr;
            return hr;
        }
    }
    return S_OK;
}

namespace {

// Writes the TypeLib\{libid}\version keys first, then an Interface key for each automation
// interface. The first failed write ends the work and its code is returned.
HRESULT registerIn(const Classes& classes, ITypeLib* lib, LPCOLESTR fullPath, LPCOLESTR helpDir) {
    if (!lib || !fullPath || fullPath[0] != u'/') return E_INVALIDARG;
    TLIBATTR* attributes = nullptr;
    HRESULT hr = lib->GetLibAttr(&attributes);
    if (FAILED(hr)) return hr;
    // Copied and released at once, so the many early returns below have nothing to free.
    const TLIBATTR a = *attributes;
    lib->ReleaseTLibAttr(attributes);
    BSTR name = nullptr;
    lib->GetDocumentation(-1, &name, nullptr, nullptr, nullptr);
    const std::u16string libName = name ? std::u16string(name) : std::u16string();
    SysFreeString(name);
    const std::u16string libid = platform::guidToU16String(a.guid);
    const std::u16string version = versionText(a.wMajorVerNum, a.wMinorVerNum);
    const std::u16string base = u"TypeLib\\" + libid + u"\\" + version;
    const std::u16string path(fullPath);
    // Without a help folder the library's own is used: "/opt/a/x.tlb" gives "/opt/a". For "/x.tlb"
    // the cut leaves nothing, so the next line puts the root back.
    std::u16string folder = helpDir ? std::u16string(helpDir) : path.substr(0, path.rfind(u'/'));
    if (folder.empty()) folder = u"/";
    const WCHAR* sys = a.syskind == SYS_WIN64 ? u"win64" : u"win32";
    if (FAILED(hr = setDefault(classes, base, libName))) return hr;
    if (FAILED(hr = setDefault(classes, base + u"\\FLAGS", u"0"))) return hr;
    // The 0 is the language-neutral locale; below it the path is stored under the system kind.
    if (FAILED(hr = setDefault(classes, base + u"\\0\\" + sys, path))) return hr;
    if (FAILED(hr = setDefault(classes, base + u"\\HELPDIR", folder))) return hr;
    for (UINT i = 0; i < lib->GetTypeInfoCount(); ++i) {
        TYPEKIND kind{};
        GUID guid{};
        WORD flags = 0;
        if (FAILED(lib->GetTypeInfoType(i, &kind)) || FAILED(lib->GetTypeGuid(i, &guid, &flags))) continue;
        // Only interfaces that the automation marshaler can carry get keys. Coclasses, records,
        // enums and custom interfaces are passed over.
        if (kind != TKIND_INTERFACE || !(flags & (TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDUAL))) continue;
        BSTR typeName = nullptr;
        lib->GetDocumentation(INT(i), &typeName, nullptr, nullptr, nullptr);
        const std::u16string key = u"Interface\\" + platform::guidToU16String(guid);
        hr = setDefault(classes, key, typeName ? std::u16string(typeName) : std::u16string());
        SysFreeString(typeName);
        if (SUCCEEDED(hr)) hr = setDefault(classes, key + u"\\ProxyStubClsid32", kAutomationMarshaler);
        if (SUCCEEDED(hr)) hr = setDefault(classes, key + u"\\ProxyStubClsid", kAutomationMarshaler);
        if (SUCCEEDED(hr)) hr = setDefault(classes, key + u"\\TypeLib", libid);
        // The version is stored next to the libid so that unregisterIn can tell which version of
        // the library owns the interface.
        if (SUCCEEDED(hr)) hr = setDefault(classes, key + u"\\TypeLib", version, u"Version");
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

// Removes the interfaces that name this libid and version, then the version key, and last the
// libid key if no other version is left under it.
HRESULT unregisterIn(const Classes& classes, REFGUID libID, WORD major, WORD minor) {
    const std::u16string libid = platform::guidToU16String(libID);
    const std::u16string version = versionText(major, minor);
    const std::u16string base = u"TypeLib\\" + libid;
    HKEY probe = nullptr;
    // Opened only to see that the version is registered, so an unknown library fails before
    // anything is deleted.
    if (RegOpenKeyExW(classes.hive, classes.at(base + u"\\" + version).c_str(), 0, KEY_READ, &probe) != ERROR_SUCCESS)
        return TYPE_E_REGISTRYACCESS;
    RegCloseKey(probe);
    // The interfaces this library registered name it in their TypeLib key.
    std::vector<std::u16string> interfaces;
    HKEY all = nullptr;
    if (RegOpenKeyExW(classes.hive, classes.at(u"Interface").c_str(), 0, KEY_READ, &all) == ERROR_SUCCESS) {
        // Keys are collected first and deleted after the loop, because deleting during an
        // enumeration by index would shift the rest and skip some.
        for (DWORD i = 0;; ++i) {
            WCHAR name[64];
            // Must be reset on each round: the call takes the buffer size here and returns the
            // name's length without the zero.
            DWORD length = 64;
            LSTATUS st = RegEnumKeyExW(all, i, name, &length, nullptr, nullptr, nullptr, nullptr);
            // A name too long for the buffer cannot be a GUID in braces, which has 38 characters,
            // so it is skipped.
            if (st == ERROR_MORE_DATA) continue;
            if (st != ERROR_SUCCESS) break;
            const std::u16string key = u"Interface\\" + std::u16string(name, length);
            if (readDefault(classes, key + u"\\TypeLib") == libid && readDefault(classes, key + u"\\TypeLib", u"Version") == version)
                interfaces.push_back(key);
        }
        RegCloseKey(all);
    }
    // The version key goes after the interfaces. If a deletion fails here, the probe above still
    // finds the version on a second try.
    for (const auto& key : interfaces)
        if (RegDeleteTreeW(classes.hive, classes.at(key).c_str()) != ERROR_SUCCESS) return TYPE_E_REGISTRYACCESS;
    if (RegDeleteTreeW(classes.hive, classes.at(base + u"\\" + version).c_str()) != ERROR_SUCCESS) return TYPE_E_REGISTRYACCESS;
    DWORD left = 0;
    HKEY lib = nullptr;
    if (RegOpenKeyExW(classes.hive, classes.at(base).c_str(), 0, KEY_READ, &lib) == ERROR_SUCCESS) {
        RegQueryInfoKeyW(lib, nullptr, nullptr, nullptr, &left, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr);
        RegCloseKey(lib);
        if (left == 0) RegDeleteKeyW(classes.hive, classes.at(base).c_str());
    }
    return S_OK;
}

}  // namespace

HRESULT RegisterTypeLib(ITypeLib* lib, LPCOLESTR fullPath, LPCOLESTR helpDir) {
    return registerIn(kAllUsers, lib, fullPath, helpDir);
}
HRESULT RegisterTypeLibForUser(ITypeLib* lib, OLECHAR* fullPath, OLECHAR* helpDir) {
    return registerIn(kUser, lib, fullPath, helpDir);
}
// The locale and system kind do not narrow the removal: the whole version key goes, with what lies
// beneath it.
HRESULT UnRegisterTypeLib(REFGUID libID, WORD major, WORD minor, LCID, SYSKIND) {
    return unregisterIn(kAllUsers, libID, major, minor);
}
HRESULT UnRegisterTypeLibForUser(REFGUID libID, WORD major, WORD minor, LCID, SYSKIND) {
    return unregisterIn(kUser, libID, major, minor);
}
