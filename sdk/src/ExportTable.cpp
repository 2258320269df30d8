#include "ExportTable.h"

#include <cstdint>

#include "Log.h"
#include "platform/process.h"

namespace {
constexpr char kLogSource[] = "_studio/core/session/src/session";

// Whether an entry's bytes lie in the module's image: only then is its suid read.
bool EntryInImage(HMODULE module, const DLLExportTable* entry) {
    return entry && platform::moduleMapsRange(module, entry, sizeof *entry, false);
}

// Why the chain from `first` cannot be followed inside the module's image, or null when every entry
// that a walk reaches lies in it whole and names a function of the module's code. The module's data
// is the module's word only: a table smaller than an entry, or a pointer out of the image, would
// take the walk or the creation call into whatever memory lies there.
const char* ChainFault(HMODULE module, const DLLExportTable* first) {
    std::unordered_set<const DLLExportTable*> seen;
    for (const DLLExportTable* entry = first; entry && seen.insert(entry).second; entry = entry->next) {
        if (reinterpret_cast<uintptr_t>(entry) % alignof(DLLExportTable) != 0) return "an entry is not aligned";
        if (!EntryInImage(module, entry)) return "an entry lies outside the module";
        if (entry->suid != DLLExportTable::SUID) break;
        if (entry->createInstance &&
            !platform::moduleMapsRange(module, reinterpret_cast<const void*>(entry->createInstance), 1, true))
            return "a creation function lies outside the module's code";
    }
    return nullptr;
}

// The export as the chain's first entry. Null without `why` when there is no such export or it is
// no table (a bad suid); null with `why` when the export is not what it claims to be.
const DLLExportTable* EntryExport(HMODULE module, LPCSTR name, const char** why) {
    *why = nullptr;
    auto entry = reinterpret_cast<const DLLExportTable*>(GetProcAddress(module, name));
    if (!entry) return nullptr;
    const size_t size = platform::moduleSymbolSize(module, entry);
    if (size != 0 && size < sizeof *entry) {
        *why = "its table is smaller than one entry";
        return nullptr;
    }
    if (!EntryInImage(module, entry)) {
        *why = "its table lies outside the module";
        return nullptr;
    }
    return IsTableEntry(entry) ? entry : nullptr;
}

void LogSkipped(HMODULE module, const char* why) {
    char path[4096] = "";
    GetModuleFileNameA(module, path, sizeof path);
    KZT_LOG(tqsdk::LOG_ERROR, "Module %s skipped: %s", path, why);
}
}  // namespace

const DLLExportTable* kztGetExportTable(HMODULE module) {
    if (!module) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on module");
        return nullptr;
    }
    const char* namedFault = nullptr;
    const char* ordinalFault = nullptr;
    const DLLExportTable* table = EntryExport(module, KZT_EXPORT_TABLE_NAME, &namedFault);
    if (!table) table = EntryExport(module, MAKEINTRESOURCEA(1), &ordinalFault);
    if (!table) {
        if (const char* fault = namedFault ? namedFault : ordinalFault)
            LogSkipped(module, fault);
        else
            KZT_LOG(tqsdk::LOG_ERROR, "Export table with valid SUID not found");
        return nullptr;
    }
    if (const char* fault = ChainFault(module, table)) {
        LogSkipped(module, fault);
        return nullptr;
    }
    return table;
}
