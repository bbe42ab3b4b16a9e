// Placeholder until raw I/O is built.
#include "installer/io/io.h"

#include <cstdio>
#include <cstdlib>

uint64_t read_full(int, void *, uint64_t, int64_t) { bail_out("read_full: not built\n"); }
uint64_t write_full(int, const void *, uint64_t, int64_t) { bail_out("write_full: not built\n"); }
void bail_out(const char *text)
{
    fputs(text, stderr);
    exit(1);
}
void clear_loader_attributes(int) {}
void set_loader_attributes(int) {}
