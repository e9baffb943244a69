/*
 * Doubles the inline value from its header: 2 * 2 = 4.
 */
#include "mid/mid.hpp"
int mid_twice() { return 2 * mid_value(); }
