// Building a decoded proto3 map<string, string> in which the last entry of a repeated key wins.
#pragma once

#include "protocol/messages.h"

namespace protocol {

// Appends one decoded entry, in wire order. A small map (typical header maps) is kept free of
// repeats as it grows: an earlier entry of the same key leaves as the new one comes, so that the
// map is final once its last entry is in, with no second pass. A larger one takes entries as they
// come and folds its repeats from time to time, so that a hostile message of many repeats of one
// key holds memory for its distinct keys only; the folding is amortised so that the whole decode
// stays O(n log n).
void appendEntry(StringMap& map, MapEntry entry);

// To be called once every entry is in: leaves one entry per key, the last one, where it
// occurred, the others in their order. Only a map that grew past the small size has work left.
void finishMap(StringMap& map);

}  // namespace protocol
