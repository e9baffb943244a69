/*
 * Supplies the base value 1, inline so several sources can include it.
 */
#pragma once
inline int low_value() { return 1; }
