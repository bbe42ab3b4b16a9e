// The thin PLOR host for Linux: what programs that embed the host (plor-host,
// tests, the fuzzer, the benchmark) use besides the module interface in
// plor.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/plor.h"

// ---- Errors ---------------------------------------------------------------

// The message of the pending error ("" when none is pending).
const char *plor_host_error_message();
// Clears the pending error and its message.
void plor_host_clear_error();

// ---- Debug classes --------------------------------------------------------

// Switches debug classes on: a comma-separated list ("jpeg,bitmap"), "all"
// for every class, "" or null for none. Lines go to standard error.
void plor_host_set_debug(const char *classes);
bool plor_host_debug_enabled(const char *debug_class);

// ---- Memory accounting ----------------------------------------------------

struct plor_host_stats {
    uint64_t allocations;           // successful plor_malloc/plor_zalloc calls so far
    uint64_t frees;                 // plor_free calls with a non-null block
    uint64_t allocations_at_bitmap; // allocations when the last bitmap was created
    uint64_t bitmaps_live;          // bitmaps created and not yet destroyed
    uint64_t bitmaps_created;       // bitmaps created so far
    uint64_t last_bitmap_bytes;     // pixel storage of the last bitmap created
};
plor_host_stats plor_host_get_stats();
// Allocations larger than this fail with PLOR_ERR_OUT_OF_MEMORY (0: no limit).
void plor_host_set_alloc_limit(size_t bytes);
// Bitmaps whose pixel storage exceeds this fail (default 1 GiB).
void plor_host_set_bitmap_limit(uint64_t bytes);
// After this many further successful allocations, every allocation fails
// (-1: never). For out-of-memory tests.
void plor_host_fail_allocations_after(int64_t count);

// ---- In-memory files ------------------------------------------------------

// plor_buffile_open of a name that begins with "(memory)/" reads this buffer
// (which the caller keeps alive) instead of a file on disk.
void plor_host_set_memory_file(const void *data, size_t size);

// ---- Readers --------------------------------------------------------------

// The registered reader whose extension ends the file name (ASCII case
// ignored), or null.
plor_video_bitmap_reader *plor_host_find_reader(const char *filename);
// Number of registered readers.
int plor_host_reader_count();
// Chooses the reader by the name's extension, clears any pending error and
// calls it with an empty slot. Returns the reader's result; raises
// PLOR_ERR_UNKNOWN_FORMAT when no reader fits.
plor_err_t plor_host_load_bitmap(const char *filename, plor_video_bitmap **bitmap);

// ---- Modules --------------------------------------------------------------

struct plor_host_module;

// Loads a relocatable module object: reads its name, dependencies and
// licence tag, checks that every dependency is one the host provides
// ("bufio", "bitmap"), places its sections in memory, binds its undefined
// symbols by name to the host's plor_ operations, applies its relocations
// and calls its plor_mod_init. Null with the error raised on failure.
plor_host_module *plor_host_module_load(const char *path);
// Calls plor_mod_fini and releases the module. Accepts null.
void plor_host_module_unload(plor_host_module *module);

const char *plor_host_module_name(const plor_host_module *module);
const char *plor_host_module_license(const plor_host_module *module);
// Dependency i (0-based), or null past the last one.
const char *plor_host_module_dependency(const plor_host_module *module, int i);
