// GLib allocates a buffer in its load-time constructor that it keeps for the life of the
// process; full unwinding lets the leak checker see that the allocation comes from the
// loader (see scripts/lsan.supp) instead of stopping at g_malloc.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
