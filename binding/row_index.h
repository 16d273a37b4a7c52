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
constexpr RowIndex<Stride, Groups, Span> MakeRowIndex(const Row (&catalogue)[N],
                                                      Number Row::*number) {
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
// of name hashes built at compile time from the rows' name fields:
//
//   constexpr auto kByName = MakeNameIndex<RowSlots(kRowCount)>(kRows);
//   int row = kByName.Find(kRows, text, length);  // -1 when no row has it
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

// One slot: the name's hash, its length and its row (-1: empty) side by
// side, so that a lookup reads one cache line of the index.
struct NameSlot {
    uint32_t hash;
    uint16_t length;
    int16_t row;
};

template <int Slots>
struct NameIndex {
    static_assert((Slots & (Slots - 1)) == 0, "a power of two");
    NameSlot slots[Slots];

    template <typename Row, size_t N>
    constexpr int Find(const Row (&catalogue)[N], const char *text, size_t length) const {
        uint32_t hash = NameHash(text, length);
        for (uint32_t at = hash & (uint32_t)(Slots - 1);; at = (at + 1) & (uint32_t)(Slots - 1)) {
            const NameSlot &slot = slots[at];
            if (slot.row < 0) return -1;
            if (slot.hash == hash && slot.length == length &&
                SameBytes(catalogue[slot.row].name, text, length)) {
                return slot.row;
            }
        }
    }
};

template <int Slots, typename Row, size_t N>
constexpr NameIndex<Slots> MakeNameIndex(const Row (&catalogue)[N]) {
    static_assert(N < (size_t)Slots && N < 32768, "room for every row");
    NameIndex<Slots> index{};
    for (int at = 0; at < Slots; at++) index.slots[at] = {0, 0, -1};
    for (size_t row = 0; row < N; row++) {
        size_t length = NameLength(catalogue[row].name);
        uint32_t hash = NameHash(catalogue[row].name, length);
        uint32_t at = hash & (uint32_t)(Slots - 1);
        while (index.slots[at].row >= 0) at = (at + 1) & (uint32_t)(Slots - 1);
        index.slots[at] = {hash, (uint16_t)length, (int16_t)row};
    }
    return index;
}

// ---- the row finder of an option catalogue
//
// A catalogue is an array of rows with a name (the method's suffix after
// "setopt_", an options table's key) and a libcurl option number, and the
// finder holds both indexes:
//
//   constexpr auto kFinder = MakeRowFinder<10000, 4, 32>(kRows);
//   static_assert(FinderFindsEveryRow(kFinder, kRows), "...");
//   FindRowIn<kFinder>, FindNameIn<kFinder, kRows>   (for OptionCatalogue)
template <int32_t Stride, int Groups, int Span, int Slots>
struct RowFinder {
    RowIndex<Stride, Groups, Span> numbers;
    NameIndex<Slots> names;
};

template <int32_t Stride, int Groups, int Span, typename Row, size_t N>
constexpr RowFinder<Stride, Groups, Span, RowSlots((int)N)> MakeRowFinder(
    const Row (&catalogue)[N]) {
    return {MakeRowIndex<Stride, Groups, Span>(catalogue, &Row::option),
            MakeNameIndex<RowSlots((int)N)>(catalogue)};
}

// Every row's number leads to a row of that number (the first of rows
// sharing one), every name to its own row.
template <typename Finder, typename Row, size_t N>
constexpr bool FinderFindsEveryRow(const Finder &finder, const Row (&catalogue)[N]) {
    for (size_t row = 0; row < N; row++) {
        int found = finder.numbers.Find((int32_t)catalogue[row].option);
        if (found < 0 || catalogue[found].option != catalogue[row].option) return false;
        const char *name = catalogue[row].name;
        size_t length = NameLength(name);
        if (finder.names.Find(catalogue, name, length) != (int)row) return false;
        // The name and its terminating zero byte is no name.
        if (finder.names.Find(catalogue, name, length + 1) >= 0) return false;
    }
    return finder.numbers.Find(-1) < 0;
}

template <const auto &Finder>
int FindRowIn(int32_t number) {
    return Finder.numbers.Find(number);
}

template <const auto &Finder, const auto &Catalogue>
int FindNameIn(const char *name, size_t length) {
    return Finder.names.Find(Catalogue, name, length);
}

// A row names its libcurl option: the option's name (as the row writes
// it, #option) is the prefix and the row's name in capitals.  With the
// number taken from that very name, a row whose number belongs to another
// option fails this check.
constexpr bool NamedAfterOption(const char *name, const char *option_name, const char *prefix) {
    size_t p = NameLength(prefix);
    if (!SameBytes(option_name, prefix, p)) return false;
    size_t i = 0;
    for (; name[i] != '\0'; i++) {
        char c = name[i];
        char upper = c >= 'a' && c <= 'z' ? (char)(c - 'a' + 'A') : c;
        if (option_name[p + i] != upper) return false;
    }
    return option_name[p + i] == '\0';
}

template <typename Row, size_t N>
constexpr bool EveryRowNamedAfterItsOption(const Row (&catalogue)[N], const char *prefix) {
    for (size_t row = 0; row < N; row++) {
        if (!NamedAfterOption(catalogue[row].name, catalogue[row].option_name, prefix))
            return false;
    }
    return true;
}

}  // namespace quib
