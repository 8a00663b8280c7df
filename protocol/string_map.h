// Building a decoded proto3 map<string, string> in which the last entry of a repeated key wins.
#pragma once

#include "protocol/messages.h"

namespace protocol {

// Appends one decoded entry. Repeated keys are folded from time to time so that a hostile
// message of many repeats of one key holds memory for its distinct keys only; the folding is
// amortised so that the whole decode stays O(n log n).
void appendEntry(StringMap& map, MapEntry entry);

// Leaves one entry per key, the last one, where it occurred; the others keep their order.
void keepLastOfEachKey(StringMap& map);

}  // namespace protocol
