// low/ through mid/ only: DEPS reach transitively.
#include "low/low.hpp"
#include "mid/mid.hpp"
int top_sum() { return low_value() + mid_value(); }
