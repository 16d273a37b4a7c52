// Byte queues of a connection: chains of fixed-size chunks, filled at the
// tail and drained from the head, so that neither a large upload nor a long
// response needs one large block.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace quib {

constexpr uint32_t kPacketChunkSize = 16384;

struct PacketChunk {
    PacketChunk *next;
    unsigned char data[kPacketChunkSize];
    uint32_t read_pos;  // bytes of data already taken out
    uint32_t fill;      // bytes of data written so far
};

// A queue knows its tail, so appending never walks the chain, and keeps a
// few emptied chunks for reuse, so that a steady stream does not take and
// release a host block for every chunk it passes through.
struct PacketQueue {
    PacketChunk *head;
    PacketChunk *tail;
    PacketChunk *spare;  // emptied chunks kept for reuse, linked by next
    uint32_t spare_count;
    size_t queued;  // bytes waiting between head and tail
};

// Most emptied chunks a queue keeps for reuse.
constexpr uint32_t kSpareChunks = 4;

// Appends the bytes at the tail of the queue, taking new chunks from the
// spares or the host's allocator.  Returns how many bytes were queued:
// fewer than length only when a chunk can't be allocated.
size_t AppendPackets(PacketQueue *queue, const void *bytes, size_t length);

// Moves up to size bytes from the head of the queue into destination,
// recycling every chunk it empties.  Returns the number of bytes moved.
size_t ReadPackets(PacketQueue *queue, void *destination, size_t size);

// Releases every chunk, the spares too; the queue is empty afterwards.
void FreePacketChain(PacketQueue *queue);

// Whether the queue holds bytes waiting to be taken.
inline bool HasPackets(const PacketQueue &queue) { return queue.head != NULL; }

}  // namespace quib
