#pragma once
// AddressSanitizer keeps freed memory out of use until 16 MB of later frees
// have passed, not 256. The targets that include this free at most a few MB
// in an input, so a use after free within an input, or within the few before
// it, is still caught, and allocations come from memory still mapped and in
// the caches instead of fresh pages to fault in and fill (a quarter to a half
// of their time). Included by one file of a program only.

extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }
