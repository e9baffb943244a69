// Linked into the host only in the sanitizer build, so it runs as the tests
// run it also when started by hand. Nearly every run of the host leaks inside
// the toolkit's font and script libraries, so leak checking is off for the
// host alone; Asio's allocator pairs trip the mismatch check though they are
// consistent. The other checks stay on; ASAN_OPTIONS still takes precedence.
extern "C" const char* __asan_default_options() { return "detect_leaks=0:alloc_dealloc_mismatch=0"; }
