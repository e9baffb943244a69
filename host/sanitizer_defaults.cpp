// Linked into the host only in the sanitizer build. Nearly every run of the
// host leaks inside the toolkit's font and script libraries, so leak checking
// is off for the host alone; the address and undefined-behaviour checks stay
// on, and ASAN_OPTIONS in the environment still takes precedence.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
