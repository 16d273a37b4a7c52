#include "netadapter/packet_queue.h"

#include <string.h>

#include "binding/plugin_state.h"

namespace quib {

namespace {

const char kChunkTag[] = "packetinfo";

// A chunk's bytes are always written before they are read, so a chunk is
// never zero-filled; only its bookkeeping is reset.
PacketChunk *TakeChunk(PacketQueue *queue) {
    PacketChunk *chunk = queue->spare;
    if (chunk) {
        queue->spare = chunk->next;
        --queue->spare_count;
    } else {
        chunk = (PacketChunk *)(System().AllocMem(sizeof(PacketChunk), 0, kChunkTag));
        if (!chunk) return NULL;
    }
    chunk->next = NULL;
    chunk->read_pos = 0;
    chunk->fill = 0;
    return chunk;
}

void RecycleChunk(PacketQueue *queue, PacketChunk *chunk) {
    // With four spares kept, the chunk goes back to the host, so a burst leaves at most 64 KiB of
    // idle data space per queue.
    if (queue->spare_count >= kSpareChunks) {
        System().FreeMem(chunk);
        return;
    }
    chunk->next = queue->spare;
    queue->spare = chunk;
    ++queue->spare_count;
}

void FreeChain(PacketChunk *chunk) {
    while (chunk) {
        PacketChunk *next = chunk->next;
        System().FreeMem(chunk);
        chunk = next;
    }
}

}  // namespace

size_t AppendPackets(PacketQueue *queue, const void *bytes, size_t length) {
    const unsigned char *from = (const unsigned char *)bytes;
    size_t queued = 0;
    while (queued < length) {
        PacketChunk *last = queue->tail;
        if (!last || last->fill == kPacketChunkSize) {
            PacketChunk *chunk = TakeChunk(queue);
            if (!chunk) break;
            if (last)
                last->next = chunk;
            else
                queue->head = chunk;
            queue->tail = last = chunk;
        }
        size_t room = kPacketChunkSize - last->fill;
        size_t take = length - queued < room ? length - queued : room;
        memcpy(last->data + last->fill, from + queued, take);
        last->fill += (uint32_t)take;
        queued += take;
    }
    queue->queued += queued;
    return queued;
}

size_t ReadPackets(PacketQueue *queue, void *destination, size_t size) {
    unsigned char *to = (unsigned char *)destination;
    size_t taken = 0;
    while (queue->head && taken < size) {
        PacketChunk *head = queue->head;
        size_t available = head->fill - head->read_pos;
        size_t take = size - taken < available ? size - taken : available;
        memcpy(to + taken, head->data + head->read_pos, take);
        head->read_pos += (uint32_t)take;
        taken += take;
        // A chunk is done once everything written to it was taken; the
        // tail chunk may still be filling, but an empty one is no use.
        if (head->read_pos == head->fill) {
            queue->head = head->next;
            if (!queue->head) queue->tail = NULL;
            RecycleChunk(queue, head);
        }
    }
    queue->queued -= taken;
    return taken;
}

void FreePacketChain(PacketQueue *queue) {
    FreeChain(queue->head);
    FreeChain(queue->spare);
    *queue = PacketQueue{};
}

}  // namespace quib
