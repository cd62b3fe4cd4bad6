// Test programs that build umockdev test beds must run with umockdev's
// preload library, which redirects /sys, /dev and ioctl to the test bed.
// EnsureUmockdevPreload re-executes the running program with the preload
// when it is missing; a sanitizer runtime already loaded in this process is
// put ahead of it, since the sanitizers must be the first preloaded object.
// Call it first thing in main, before any thread starts.
#pragma once

namespace QelTest {

// True when libumockdev-preload is loaded into this process. Looks at the
// loaded objects each time (umockdev's own test caches its first answer).
bool UmockdevPreloaded();

// Returns when the preload is loaded; otherwise replaces the process with a
// fresh run of the same program and arguments with LD_PRELOAD set (and, under
// ThreadSanitizer, the umockdev/GLib suppressions added to TSAN_OPTIONS).
// Exits with status 127 and a message when that cannot be done.
void EnsureUmockdevPreload(int argc, char** argv);

}  // namespace QelTest
