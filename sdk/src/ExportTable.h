#pragma once
// Reading a loaded module's export table.

#include <unordered_set>

#include "kzt/KZTSession.h"
#include "platform/types.h"

using DLLExportTable = KZTSessionService::DLLExportTable;

// True for an entry that belongs to a chain (non-null, with the table's suid).
inline bool IsTableEntry(const DLLExportTable* entry) {
    return entry && entry->suid == DLLExportTable::SUID;
}

// The first entry of the module's chain: the export "KZTDLLExportTable", else the export standing for
// ordinal 1. Null, logged, for a null handle or a module with neither.
const DLLExportTable* kztGetExportTable(HMODULE module);

// Calls `f` for each entry of the chain from `first`, following `next` until an entry is no table
// entry. An entry seen before ends the walk too, so a chain that loops back ends.
template <class F>
void ForEachTableEntry(const DLLExportTable* first, F&& f) {
    std::unordered_set<const DLLExportTable*> seen;
    for (const DLLExportTable* entry = first; IsTableEntry(entry) && seen.insert(entry).second; entry = entry->next)
        f(entry);
}
