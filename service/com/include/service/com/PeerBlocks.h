#pragma once
// The blocks held on behalf of each client process: its own locks and the deliveries queued or
// running for it. A block counts once for a process however many of its locks and deliveries hold
// it. A process holds at most MaxBlocksPerProcess() blocks; the processes of one user other than the
// service's own hold at most MaxBlocksPerUser() together, but a process that holds none always gets
// one, so no group of one user's processes takes the last blocks from another's. What this process
// holds itself (connection 0) is never counted.
//
// Threads: any thread; the ledger's mutex is innermost.

#include <cstdint>

#include "platform/types.h"
#include "service/com/ClientPeers.h"

namespace kiv::com {

// Counts `block` for the peer's process; false, changing nothing, when a bound refuses it.
bool HoldBlock(const Peer& process, const void* block);
// Gives back one hold of `block` for the peer's process; the block goes when its last hold does.
void GiveBlock(const Peer& process, const void* block);
uint32_t BlocksHeldByProcess(DWORD pid);
uint32_t BlocksHeldByUser(DWORD uid);

// "HX_CLIENT_LOCKED_BLOCKS_MAX": 1 to 8 (a pool's worth), default 4; read once.
uint32_t MaxBlocksPerProcess();
// "HX_CLIENT_USER_BLOCKS_MAX": 1 to 1024, default 16; read once.
uint32_t MaxBlocksPerUser();

}  // namespace kiv::com
