// The registrar's script: parsed whole first, then written or removed key by key.

#include "platform/comregistrar.h"

#include <memory>
#include <optional>

#include "platform/process.h"
#include "platform/registry.h"
#include "platform/strings.h"
#include "platform/typelib.h"

namespace platform::com {
namespace {

// What a key does depends on the direction of the run. None and NoRemove are created on
// registering, ForceRemove is deleted and then recreated, Delete is only deleted. On
// unregistering, None and ForceRemove lose their whole tree, NoRemove stays and only its listed
// values and children are dealt with, and Delete does nothing.
enum class Flag { None, NoRemove, ForceRemove, Delete };

// The type selects the member that setValue writes: number for REG_DWORD, text for the two string
// types.
struct Value {
    DWORD type = REG_SZ;
    std::u16string text;  // REG_SZ / REG_EXPAND_SZ
    DWORD number = 0;     // REG_DWORD
};

// One block of the script, owning its subkeys by value. An empty defaultValue means the script
// gave none, so writeKey leaves the key's default value alone.
struct Key {
    Flag flag = Flag::None;
    std::u16string name;
    std::optional<Value> defaultValue;
    std::vector<std::pair<std::u16string, Value>> values;
    std::vector<Key> children;
};

struct Root {
    HKEY hive;
    std::vector<Key> keys;
};

bool isSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

// Folds only a to z, by subtracting 32; any other letter must match exactly.
bool equalsNoCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i], y = b[i];
        if (x >= u'a' && x <= u'z') x = char16_t(x - 32);
        if (y >= u'a' && y <= u'z') y = char16_t(y - 32);
        if (x != y) return false;
    }
    return true;
}

// Recursive descent with one token of lookahead. It accepts, for example, HKCR { NoRemove CLSID {
// Foo = s 'Bar' { val Baz = d '1' } } }. It touches no registry, so a malformed script is refused
// before anything is written.
class Parser {
public:
    explicit Parser(std::u16string text) : text_(std::move(text)) {}

    // On false, roots may hold the blocks read so far, and the caller must not use them. Empty
    // text is valid and yields no roots.
    bool parse(std::vector<Root>& roots) {
        for (;;) {
            Token t = next();
            if (t.kind == Kind::End) return true;
            if (t.kind != Kind::Word) return false;
            Root root{hive(t.text), {}};
            if (!root.hive || next().kind != Kind::Open || !keys(root.keys)) return false;
            roots.push_back(std::move(root));
        }
    }

private:
    enum class Kind { Word, Quoted, Open, Close, Equals, End, Bad };
    struct Token {
        Kind kind;
        std::u16string text;
    };

    // Null for any other name, which makes parse refuse the script.
    static HKEY hive(std::u16string_view name) {
        if (equalsNoCase(name, u"HKCR") || equalsNoCase(name, u"HKEY_CLASSES_ROOT")) return HKEY_CLASSES_ROOT;
        if (equalsNoCase(name, u"HKLM") || equalsNoCase(name, u"HKEY_LOCAL_MACHINE")) return HKEY_LOCAL_MACHINE;
        if (equalsNoCase(name, u"HKCU") || equalsNoCase(name, u"HKEY_CURRENT_USER")) return HKEY_CURRENT_USER;
        return nullptr;
    }

    // Skips blanks and cuts one token from at_. An unclosed quote or class id gives Bad, which no
    // rule accepts, so the parse fails there.
    Token next() {
        // Hands out the token that peek read and empties the slot in one step; otherwise the same
        // token would come back forever.
        if (peeked_) return *std::exchange(peeked_, std::nullopt);
        while (at_ < text_.size() && isSpace(text_[at_])) ++at_;
        if (at_ == text_.size()) return {Kind::End, {}};
        const char16_t c = text_[at_];
        // The character after the brace decides: "{ " and "{}" open a block, while "{0" starts a
        // class id. A block's brace therefore needs a blank, a closing brace or the end of the
        // text after it.
        if (c == u'{' && !startsGuid()) return ++at_, Token{Kind::Open, {}};
        if (c == u'}') return ++at_, Token{Kind::Close, {}};
        if (c == u'=') return ++at_, Token{Kind::Equals, {}};
        if (c == u'\'') {
            std::u16string out;
            for (++at_; at_ < text_.size(); ++at_) {
                if (text_[at_] == u'\'') {
                    // Two quotes in a row stand for one, so 'it''s' reads as it's. A pair with
                    // nothing between or after it, '', is an empty string.
                    if (at_ + 1 < text_.size() && text_[at_ + 1] == u'\'') {
                        out += u'\'';
                        ++at_;
                        continue;
                    }
                    ++at_;
                    return {Kind::Quoted, out};
                }
                out += text_[at_];
            }
            return {Kind::Bad, {}};
        }
        std::u16string out;
        if (c == u'{') {  // a class id as a key name: through its closing brace
            while (at_ < text_.size() && !isSpace(text_[at_]) && text_[at_] != u'}') out += text_[at_++];
            if (at_ == text_.size() || text_[at_] != u'}') return {Kind::Bad, {}};
            out += text_[at_++];
            return {Kind::Word, out};
        }
        // The first character is none of the stop characters, so at least one is consumed and the
        // parser moves on. A quote does not end a word: s'text' is a single word, so value needs a
        // blank between the type letter and the data.
        while (at_ < text_.size() && !isSpace(text_[at_]) && text_[at_] != u'=' && text_[at_] != u'{' &&
               text_[at_] != u'}')
            out += text_[at_++];
        return {Kind::Word, out};
    }
    Token peek() {
        if (!peeked_) peeked_ = next();
        return *peeked_;
    }
    // A block opens with a brace on its own; a key named by a class id begins with one.
    bool startsGuid() const { return at_ + 1 < text_.size() && !isSpace(text_[at_ + 1]) && text_[at_ + 1] != u'}'; }

    // Reads what follows an equals sign: a lower-case type letter, then quoted data, even for a
    // number.
    bool value(Value& v) {
        Token type = next(), data = next();
        if (type.kind != Kind::Word || data.kind != Kind::Quoted) return false;
        if (type.text == u"s") {
            v.type = REG_SZ;
        } else if (type.text == u"e") {
            v.type = REG_EXPAND_SZ;
        } else if (type.text == u"d") {
            v.type = REG_DWORD;
            if (data.text.empty()) return false;
            uint64_t n = 0;
            for (char16_t c : data.text) {
                if (c < u'0' || c > u'9') return false;
                n = n * 10 + (c - u'0');
                // Checked after each digit, so n is below 2^32 before the next multiplication and
                // cannot overflow its 64 bits. '4294967295' passes and '4294967296' is refused.
                if (n > 0xFFFFFFFFu) return false;
            }
            v.number = DWORD(n);
        } else {
            return false;
        }
        v.text = data.text;
        return true;
    }

    // Keys until the closing brace of the enclosing block.
    bool keys(std::vector<Key>& out, std::vector<std::pair<std::u16string, Value>>* values = nullptr) {
        for (;;) {
            Token t = next();
            // The only successful way out: running into the end of the text means a missing
            // closing brace and fails below.
            if (t.kind == Kind::Close) return true;
            if (t.kind != Kind::Word && t.kind != Kind::Quoted) return false;
            // Only the bare, lower-case word is special; a quoted 'val' names a key.
            if (t.kind == Kind::Word && t.text == u"val") {
                Token name = next();
                Value v;
                // values is null directly under a hive, so named values are refused there and
                // accepted only inside a key's block.
                if (!values || (name.kind != Kind::Word && name.kind != Kind::Quoted) || next().kind != Kind::Equals ||
                    !value(v))
                    return false;
                values->emplace_back(name.text, std::move(v));
                continue;
            }
            Key key;
            // Flags count only as bare words, so a key that is itself called Delete has to be
            // quoted.
            if (t.kind == Kind::Word) {
                if (equalsNoCase(t.text, u"NoRemove")) key.flag = Flag::NoRemove;
                else if (equalsNoCase(t.text, u"ForceRemove")) key.flag = Flag::ForceRemove;
                else if (equalsNoCase(t.text, u"Delete")) key.flag = Flag::Delete;
                if (key.flag != Flag::None) t = next();
            }
            // An empty name would make the path that writeKey and removeKey build stand for the
            // parent or the bare hive instead of a key below it.
            if ((t.kind != Kind::Word && t.kind != Kind::Quoted) || t.text.empty()) return false;
            key.name = t.text;
            // Each level needs a block of its own, and so carries its own flag.
            if (key.name.find(u'\\') != std::u16string::npos) return false;
            // The default value and the block are both optional. Peeking leaves the token in place
            // when it already belongs to the next key or closes the enclosing block.
            if (peek().kind == Kind::Equals) {
                next();
                Value v;
                if (!value(v)) return false;
                key.defaultValue = std::move(v);
            }
            if (peek().kind == Kind::Open) {
                next();
                if (!keys(key.children, &key.values)) return false;
            }
            out.push_back(std::move(key));
        }
    }

    std::u16string text_;
    // Next unread character; while peeked_ is set, it already lies past that token.
    size_t at_ = 0;
    std::optional<Token> peeked_;
};

// Turns ERROR_ACCESS_DENIED (5), for instance, into 0x80070005.
HRESULT fromStatus(LSTATUS st) { return st == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(DWORD(st)); }

// A null name addresses the key's default value.
LSTATUS setValue(HKEY key, const WCHAR* name, const Value& v) {
    if (v.type == REG_DWORD)
        return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v.number), sizeof v.number);
    // The size is in bytes and includes the terminating null: "abc" is written as (3 + 1) * 2 = 8
    // bytes.
    return RegSetValueExW(key, name, 0, v.type, reinterpret_cast<const BYTE*>(v.text.c_str()),
                          DWORD((v.text.size() + 1) * sizeof(WCHAR)));
}

// The second call removes the key itself if the tree deletion left it. A key that is already gone
// counts as success, which lets scripts run repeatedly.
LSTATUS deleteTree(HKEY hive, const std::u16string& path) {
    LSTATUS st = RegDeleteTreeW(hive, path.c_str());
    if (st == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
    if (st == ERROR_SUCCESS) st = RegDeleteKeyW(hive, path.c_str());
    return st == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : st;
}

// Writes a key before its children and stops at the first failure. What was written up to then
// stays, as nothing is rolled back.
HRESULT writeKey(HKEY hive, const std::u16string& parent, const Key& k) {
    const std::u16string path = parent.empty() ? k.name : parent + u"\\" + k.name;
    // The values and children listed under a Delete key are ignored.
    if (k.flag == Flag::Delete) return fromStatus(deleteTree(hive, path));
    if (k.flag == Flag::ForceRemove) {
        if (LSTATUS st = deleteTree(hive, path); st != ERROR_SUCCESS) return fromStatus(st);
    }
    HKEY key = nullptr;
    LSTATUS st = RegCreateKeyExW(hive, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                                 nullptr);
    if (st != ERROR_SUCCESS) return fromStatus(st);
    if (k.defaultValue) st = setValue(key, nullptr, *k.defaultValue);
    // Once st holds an error the remaining values are skipped, but control still reaches
    // RegCloseKey, so the handle is released on failure too.
    for (const auto& [name, v] : k.values)
        if (st == ERROR_SUCCESS) st = setValue(key, name.c_str(), v);
    RegCloseKey(key);
    if (st != ERROR_SUCCESS) return fromStatus(st);
    for (const Key& child : k.children)
        if (HRESULT hr = writeKey(hive, path, child); FAILED(hr)) return hr;
    return S_OK;
}

HRESULT removeKey(HKEY hive, const std::u16string& parent, const Key& k) {
    const std::u16string path = parent.empty() ? k.name : parent + u"\\" + k.name;
    if (k.flag == Flag::Delete) return S_OK;
    // Takes the whole tree, including subkeys and values the script never mentions. Keys shared
    // with other classes, such as CLSID, therefore need NoRemove.
    if (k.flag != Flag::NoRemove) return fromStatus(deleteTree(hive, path));
    for (const Key& child : k.children)
        if (HRESULT hr = removeKey(hive, path, child); FAILED(hr)) return hr;
    if (k.values.empty()) return S_OK;
    HKEY key = nullptr;
    // A key that cannot be opened does not fail the unregistration, and neither does a value that
    // cannot be deleted.
    if (RegOpenKeyExW(hive, path.c_str(), 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return S_OK;
    for (const auto& [name, v] : k.values) RegDeleteValueW(key, name.c_str());
    RegCloseKey(key);
    return S_OK;
}

// Replaces each %name% and turns %% into a single percent sign. An unknown name or an unpaired
// percent sign gives nullopt, which run reports as E_INVALIDARG. Inserted text is not scanned
// again, so percent signs in a path are harmless.
std::optional<std::u16string> substitute(std::u16string_view script,
                                         const std::vector<std::pair<std::u16string, std::u16string>>& replacements) {
    std::u16string out;
    for (size_t i = 0; i < script.size(); ++i) {
        if (script[i] != u'%') {
            out += script[i];
            continue;
        }
        const size_t end = script.find(u'%', i + 1);
        if (end == std::u16string_view::npos) return std::nullopt;
        const std::u16string_view name = script.substr(i + 1, end - i - 1);
        if (name.empty()) {
            out += u'%';
        } else {
            bool found = false;
            // The first match wins, so an earlier replacement hides a later one of the same name.
            for (const auto& [n, text] : replacements)
                if (equalsNoCase(n, name)) {
                    // A replacement lands inside quotes: its own quotes are doubled.
                    for (char16_t c : text) out.append(c == u'\'' ? 2 : 1, c);
                    found = true;
                    break;
                }
            if (!found) return std::nullopt;
        }
        // Continues after the closing percent sign: for %MODULE% at 0, end is 7 and the loop goes
        // on at 8.
        i = end;
    }
    return out;
}

// Common path of both directions: substitute, parse everything, then walk the roots in script
// order until one key fails.
HRESULT run(std::u16string_view script, const std::vector<std::pair<std::u16string, std::u16string>>& replacements,
            bool doRegister, bool perUser) {
    auto text = substitute(script, replacements);
    if (!text) return E_INVALIDARG;
    std::vector<Root> roots;
    try {
        if (!Parser(std::move(*text)).parse(roots)) return E_INVALIDARG;
        for (const Root& root : roots) {
            // Per user, what the script addresses as HKCR lives in the user's own classes.
            const bool user = perUser && root.hive == HKEY_CLASSES_ROOT;
            // Only HKCR is redirected; a script that names HKLM still addresses HKLM in a per-user
            // run.
            const HKEY hive = user ? HKEY_CURRENT_USER : root.hive;
            const std::u16string base = user ? u"Software\\Classes" : u"";
            for (const Key& key : root.keys)
                if (HRESULT hr = doRegister ? writeKey(hive, base, key) : removeKey(hive, base, key); FAILED(hr))
                    return hr;
        }
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

}  // namespace

void Registrar::AddReplacement(std::u16string_view name, std::u16string_view text) {
    replacements_.emplace_back(name, text);
}

HRESULT Registrar::StringRegister(std::u16string_view script) { return run(script, replacements_, true, perUser_); }

HRESULT Registrar::StringUnregister(std::u16string_view script) { return run(script, replacements_, false, perUser_); }

}  // namespace platform::com

namespace platform::com {

namespace {

// Empty on failure and also when the path fills the buffer, since a length of 4096 means it was
// cut off.
std::u16string modulePath(HMODULE module) {
    WCHAR path[4096] = {};
    const DWORD length = GetModuleFileNameW(module, path, 4096);
    return length > 0 && length < 4096 ? std::u16string(path, length) : std::u16string();
}

}  // namespace

// Runs the script stored in the module as resource `number` of type REGISTRY, in the direction
// doRegister gives.
HRESULT RunModuleScript(HMODULE module, WORD number, bool doRegister, bool perUser,
                        const std::vector<std::pair<std::u16string, std::u16string>>& replacements) {
    const std::u16string path = modulePath(module);
    if (path.empty()) return E_FAIL;
    HRSRC found = FindResourceExW(module, u"REGISTRY", MAKEINTRESOURCEW(number), 0);
    if (!found) return HRESULT_FROM_WIN32(GetLastError());
    const auto* data = static_cast<const char*>(LockResource(LoadResource(module, found)));
    try {
        // The resource's size bounds the view, because resource data need not end in a null.
        const std::u16string text = platform::toUtf16(std::string_view(data, SizeofResource(module, found)));
        Registrar registrar;
        registrar.SetPerUser(perUser);
        // Added before the caller's replacements, so a MODULE among those cannot override the real
        // path.
        registrar.AddReplacement(u"MODULE", path);
        for (const auto& [name, value] : replacements) registrar.AddReplacement(name, value);
        return doRegister ? registrar.StringRegister(text) : registrar.StringUnregister(text);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT RegisterModuleTypeLib(HMODULE module, bool perUser) {
    std::u16string from = modulePath(module);
    if (from.empty()) return E_FAIL;
    ITypeLib* library = nullptr;
    // REGKIND_NONE only loads the library; registering is left to the call below, which chooses
    // between user and machine.
    HRESULT hr = LoadTypeLibEx(from.c_str(), REGKIND_NONE, &library);
    if (FAILED(hr)) {
        const size_t slash = from.rfind(u'/'), dot = from.rfind(u'.');
        // Cuts an extension only from the file name: /opt/x/foo.so becomes /opt/x/foo.tlb, while
        // /opt/app.d/server, whose dot (8) comes before the last slash (10), keeps its full name
        // and becomes /opt/app.d/server.tlb.
        if (dot != std::u16string::npos && (slash == std::u16string::npos || dot > slash)) from.resize(dot);
        from += u".tlb";
        hr = LoadTypeLibEx(from.c_str(), REGKIND_NONE, &library);
        if (FAILED(hr)) return hr;
    }
    // By now `from` is whichever path loaded, so the registry names the file that really holds the
    // library.
    hr = perUser ? RegisterTypeLibForUser(library, from.data(), nullptr) : RegisterTypeLib(library, from.c_str(), nullptr);
    library->Release();
    return hr;
}

}  // namespace platform::com
