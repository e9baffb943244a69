/*
 * Doubles the inline value from its own header, giving 2.
 */
#include "low/low.hpp"
int low_twice() { return 2 * low_value(); }
