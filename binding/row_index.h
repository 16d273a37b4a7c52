// Finds the catalogue row of a libcurl number (an option, an information
// item) by direct index.  libcurl's numbers are a type's base plus a small
// offset (options: a multiple of 10000 plus the option's own number;
// information items: a multiple of 0x100000 plus the item's), so a table
// of groups by offsets, built at compile time from the catalogue, holds
// every row:
//
//   constexpr auto kIndex = MakeRowIndex<10000, 5, 512>(kRows, &Row::option);
//   int row = kIndex.Find(number);  // -1 when no row has the number
//   static_assert(every row's number finds it)  // no number left out
//
// When two rows share a number the first one is found, as a walk would.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace quib {

template <int32_t Stride, int Groups, int Span>
struct RowIndex {
    int16_t rows[Groups][Span];  // -1: no row

    constexpr int Find(int32_t number) const {
        if (number < 0) return -1;
        int32_t group = number / Stride;
        int32_t offset = number - group * Stride;
        if (group >= Groups || offset >= Span) return -1;
        return rows[group][offset];
    }
};

template <int32_t Stride, int Groups, int Span, typename Row, typename Number, size_t N>
constexpr RowIndex<Stride, Groups, Span> MakeRowIndex(const Row (&catalogue)[N], Number Row::*number) {
    static_assert(N < 32768, "rows fit the index's entries");
    RowIndex<Stride, Groups, Span> index{};
    for (int group = 0; group < Groups; group++) {
        for (int offset = 0; offset < Span; offset++) index.rows[group][offset] = -1;
    }
    for (size_t row = 0; row < N; row++) {
        int32_t value = (int32_t)(catalogue[row].*number);
        int32_t group = value / Stride;
        int32_t offset = value - group * Stride;
        // A number outside the groups is left out: the catalogue's own
        // check that every row is found fails at compile time then.
        if (value < 0 || group >= Groups || offset >= Span) continue;
        if (index.rows[group][offset] < 0) index.rows[group][offset] = (int16_t)row;
    }
    return index;
}

// Rows by name (the keys of an options table), an open-addressing table
// of name hashes built at compile time:
//
//   constexpr auto kByName = MakeNameIndex<RowSlots(kRowCount)>(kNames);
//   int row = kByName.Find(kNames, text, length);  // -1 when no row has it
//
// A name matches only in full: same length, same bytes (zero bytes too).

// A power of two at least twice the row count: probes stay short.
constexpr int RowSlots(int rows) {
    int slots = 1;
    while (slots < 2 * rows) slots *= 2;
    return slots;
}

constexpr size_t NameLength(const char *name) {
    size_t length = 0;
    while (name[length] != '\0') length++;
    return length;
}

// FNV-1a.
constexpr uint32_t NameHash(const char *text, size_t length) {
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < length; i++) hash = (hash ^ (unsigned char)text[i]) * 16777619u;
    return hash;
}

// Names are short: a loop beats a call of memcmp.
constexpr bool SameBytes(const char *a, const char *b, size_t length) {
    for (size_t i = 0; i < length; i++) {
        if (a[i] != b[i]) return false;
    }
    return true;
}

template <int Slots>
struct NameIndex {
    static_assert((Slots & (Slots - 1)) == 0, "a power of two");
    uint32_t hashes[Slots];
    uint16_t lengths[Slots];
    int16_t rows[Slots];  // -1: empty slot

    template <size_t N>
    constexpr int Find(const char *const (&names)[N], const char *text, size_t length) const {
        uint32_t hash = NameHash(text, length);
        for (uint32_t at = hash & (uint32_t)(Slots - 1);; at = (at + 1) & (uint32_t)(Slots - 1)) {
            if (rows[at] < 0) return -1;
            if (hashes[at] == hash && lengths[at] == length && SameBytes(names[rows[at]], text, length)) {
                return rows[at];
            }
        }
    }
};

template <int Slots, size_t N>
constexpr NameIndex<Slots> MakeNameIndex(const char *const (&names)[N]) {
    static_assert(N < (size_t)Slots && N < 32768, "room for every row");
    NameIndex<Slots> index{};
    for (int at = 0; at < Slots; at++) index.rows[at] = -1;
    for (size_t row = 0; row < N; row++) {
        size_t length = NameLength(names[row]);
        uint32_t hash = NameHash(names[row], length);
        uint32_t at = hash & (uint32_t)(Slots - 1);
        while (index.rows[at] >= 0) at = (at + 1) & (uint32_t)(Slots - 1);
        index.hashes[at] = hash;
        index.lengths[at] = (uint16_t)length;
        index.rows[at] = (int16_t)row;
    }
    return index;
}

}  // namespace quib
