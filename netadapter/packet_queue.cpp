#include "netadapter/packet_queue.h"

#include <string.h>

#include "plugin/plugin_state.h"

namespace quib {

namespace {

const char kChunkTag[] = "packetinfo";

PacketChunk *NewChunk() {
    PacketChunk *chunk =
        static_cast<PacketChunk *>(System().AllocMem(sizeof(PacketChunk), 0, kChunkTag));
    if (chunk) {
        chunk->next = nullptr;
        chunk->read_pos = 0;
        chunk->fill = 0;
    }
    return chunk;
}

PacketChunk **TailLink(PacketChunk **queue, PacketChunk **last) {
    *last = nullptr;
    PacketChunk **link = queue;
    while (*link) {
        *last = *link;
        link = &(*link)->next;
    }
    return link;
}

}  // namespace

size_t AppendPackets(PacketChunk **queue, const void *bytes, size_t length) {
    if (length == 0) return 0;
    const unsigned char *from = static_cast<const unsigned char *>(bytes);
    PacketChunk *last;
    PacketChunk **link = TailLink(queue, &last);
    size_t queued = 0;
    while (queued < length) {
        if (!last || last->fill == kPacketChunkSize) {
            PacketChunk *chunk = NewChunk();
            if (!chunk) break;
            *link = chunk;
            link = &chunk->next;
            last = chunk;
        }
        size_t room = kPacketChunkSize - last->fill;
        size_t take = length - queued < room ? length - queued : room;
        memcpy(last->data + last->fill, from + queued, take);
        last->fill += static_cast<uint32_t>(take);
        queued += take;
    }
    return queued;
}

size_t ReadPackets(PacketChunk **queue, void *destination, size_t size) {
    unsigned char *to = static_cast<unsigned char *>(destination);
    size_t taken = 0;
    while (*queue && taken < size) {
        PacketChunk *head = *queue;
        size_t available = head->fill - head->read_pos;
        size_t take = size - taken < available ? size - taken : available;
        memcpy(to + taken, head->data + head->read_pos, take);
        head->read_pos += static_cast<uint32_t>(take);
        taken += take;
        // A chunk is done once everything written to it was taken; the
        // tail chunk may still be filling, but an empty one is no use.
        if (head->read_pos == head->fill) {
            *queue = head->next;
            System().FreeMem(head);
        }
    }
    return taken;
}

void FreePacketChain(PacketChunk **queue) {
    while (*queue) {
        PacketChunk *next = (*queue)->next;
        System().FreeMem(*queue);
        *queue = next;
    }
}

}  // namespace quib
