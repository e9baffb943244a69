/*
 * Adds one to the value from low/, so mid_value() returns 2.
 */
#pragma once
#include "low/low.hpp"
inline int mid_value() { return low_value() + 1; }
