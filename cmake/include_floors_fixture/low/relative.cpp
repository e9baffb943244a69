// Upward by a relative path, which no include directory governs.
#include "../mid/mid.hpp"
int relative() { return mid_value(); }
