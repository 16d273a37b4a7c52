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

// Appends the bytes at the tail of the queue, taking new chunks from the
// host's allocator.  Returns how many bytes were queued: fewer than length
// only when a chunk can't be allocated.
size_t AppendPackets(PacketChunk **queue, const void *bytes, size_t length);

// Moves up to size bytes from the head of the queue into destination,
// releasing every chunk it empties.  Returns the number of bytes moved.
size_t ReadPackets(PacketChunk **queue, void *destination, size_t size);

// Releases every chunk; the queue is empty afterwards.
void FreePacketChain(PacketChunk **queue);

// Whether the queue holds at least one chunk.
inline bool HasPackets(const PacketChunk *queue) { return queue != nullptr; }

}  // namespace quib
