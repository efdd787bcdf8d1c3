// The slot arrays of the watcher's tables in memory (the inventory's pairs,
// the holders of addresses): open addressing with linear probing, each slot
// the number of a row + 1, 0 for an empty one.
#pragma once

#include <cstdint>

// Empties slot `s` of the `slot_count` (a power of two) in `slots` and moves
// the entries after it back, so that no probe run is broken. `home_of(entry)`
// is the slot where the search for an entry's row starts.
template <typename HomeOf>
void slot_index_remove(int32_t* slots, int slot_count, int s, HomeOf home_of) {
    const int mask = slot_count - 1;
    slots[s] = 0;
    for (int next = (s + 1) & mask; slots[next] != 0; next = (next + 1) & mask) {
        const int home = home_of(slots[next]) & mask;
        // The entry may move to the hole when its home is not within (s, next].
        const bool movable = s <= next ? (home <= s || home > next) : (home <= s && home > next);
        if (movable) {
            slots[s] = slots[next];
            slots[next] = 0;
            s = next;
        }
    }
}
