#include "ExportTable.h"

#include "Log.h"
#include "platform/process.h"

namespace {
constexpr char kLogSource[] = "_studio/core/session/src/session";
}

const DLLExportTable* kztGetExportTable(HMODULE module) {
    if (!module) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on module");
        return nullptr;
    }
    auto table = reinterpret_cast<const DLLExportTable*>(GetProcAddress(module, KZT_EXPORT_TABLE_NAME));
    if (!IsTableEntry(table)) table = reinterpret_cast<const DLLExportTable*>(GetProcAddress(module, MAKEINTRESOURCEA(1)));
    if (!IsTableEntry(table)) {
        KZT_LOG(tqsdk::LOG_ERROR, "Export table with valid SUID not found");
        return nullptr;
    }
    return table;
}
