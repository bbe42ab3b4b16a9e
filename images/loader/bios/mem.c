#include "images/loader/core/mem.h"

#include "images/loader/bios/bios.h"

/* Four bytes a move, then the rest: under emulation each move costs about
 * the same whatever its width, and the disk's bounce buffer is copied out
 * this way. A forward copy, which memmove relies on. */
void *memcpy(void *dst, const void *src, size_t n)
{
    void *d = dst;
    size_t words = n >> 2;
    __asm__ volatile("rep movsl\n\tmov %3, %%ecx\n\trep movsb"
                     : "+D"(d), "+S"(src), "+c"(words)
                     : "r"(n & 3)
                     : "memory");
    return dst;
}

/* Four bytes a store, then the rest, as memcpy. */
void *memset(void *dst, int c, size_t n)
{
    void *d = dst;
    size_t words = n >> 2;
    __asm__ volatile("rep stosl\n\tmov %3, %%ecx\n\trep stosb"
                     : "+D"(d), "+c"(words)
                     : "a"((uint32_t)(uint8_t)c * 0x01010101u), "r"(n & 3)
                     : "memory");
    return dst;
}

static uint32_t heap_top = HEAP_START;

void *heap_alloc(uint32_t size)
{
    uint32_t at = (heap_top + 15) & ~15u;
    if (size > HEAP_END - at)
        return 0;
    heap_top = at + size;
    return (void *)at;
}

uint32_t heap_mark(void) { return heap_top; }

void heap_release(uint32_t mark) { heap_top = mark; }
