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
