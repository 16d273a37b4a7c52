// Finds the catalogue row of a libcurl number (an option, an information
// item) in a probe or two instead of walking the catalogue.  The index is
// an open-addressing table built at compile time from the catalogue:
//
//   constexpr auto kIndex = MakeRowIndex<RowSlots(kRowCount)>(kRows, &Row::option);
//   int row = kIndex.Find(number);  // -1 when no row has the number
//
// When two rows share a number the first one is found, as a walk would.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace quib {

// A power of two at least twice the row count: probes stay short.
constexpr int RowSlots(int rows) {
    int slots = 1;
    while (slots < 2 * rows) slots *= 2;
    return slots;
}

template <int Slots>
struct RowIndex {
    static_assert((Slots & (Slots - 1)) == 0, "a power of two");
    int32_t numbers[Slots];
    int16_t rows[Slots];  // -1: empty slot

    static constexpr uint32_t Home(int32_t number) {
        return ((uint32_t)number * 2654435761u >> 7) & (uint32_t)(Slots - 1);
    }

    constexpr int Find(int32_t number) const {
        for (uint32_t at = Home(number);; at = (at + 1) & (uint32_t)(Slots - 1)) {
            if (rows[at] < 0) return -1;
            if (numbers[at] == number) return rows[at];
        }
    }
};

template <int Slots, typename Row, typename Number, size_t N>
constexpr RowIndex<Slots> MakeRowIndex(const Row (&catalogue)[N], Number Row::*number) {
    static_assert(N < (size_t)Slots && N < 32768, "room for every row");
    RowIndex<Slots> index{};
    for (int at = 0; at < Slots; at++) index.rows[at] = -1;
    for (size_t row = 0; row < N; row++) {
        int32_t value = (int32_t)(catalogue[row].*number);
        if (index.Find(value) >= 0) continue;  // the first row keeps the number
        uint32_t at = RowIndex<Slots>::Home(value);
        while (index.rows[at] >= 0) at = (at + 1) & (uint32_t)(Slots - 1);
        index.numbers[at] = value;
        index.rows[at] = (int16_t)row;
    }
    return index;
}

}  // namespace quib

// The same for the rows' names (the keys of an options table):
//
//   constexpr auto kByName = MakeNameIndex<RowSlots(kRowCount)>(kNames);
//   int row = kByName.Find(kNames, text, length);  // -1 when no row has it
//
// A name matches only in full: same length, same bytes (zero bytes too).
namespace quib {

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
