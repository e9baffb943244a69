// Upward: low/ does not depend on mid/.
#include "mid/mid.hpp"
int planted() { return mid_value(); }
