#pragma once
// Whether a closed ring is a valid polygon as it stands (step 1 keeps such shapes without repair).

#include "../PathTypes.h"

namespace RingSimplicity {

// A closed ring without repeated points, without area zero and without any two edges meeting
// other than neighbours at their shared corner. Rings of more than 256 edges are not examined
// (false). A ring whose corners all turn the same way, none straight, and whose edges turn round
// once is answered in one pass; any other is checked edge against edge.
bool IsSimpleRing(const ZRPath64& r);
// The same answer, always found by checking every edge against every other.
bool IsSimpleRingByEdges(const ZRPath64& r);

}  // namespace RingSimplicity
