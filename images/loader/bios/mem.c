#include "images/loader/core/mem.h"

#include "images/loader/bios/bios.h"

void *memcpy(void *dst, const void *src, size_t n)
{
    void *d = dst;
    __asm__ volatile("rep movsb" : "+D"(d), "+S"(src), "+c"(n) : : "memory");
    return dst;
}

void *memset(void *dst, int c, size_t n)
{
    void *d = dst;
    __asm__ volatile("rep stosb" : "+D"(d), "+c"(n) : "a"(c) : "memory");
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

uint32_t heap_mark(void)
{
    return heap_top;
}

void heap_release(uint32_t mark)
{
    heap_top = mark;
}
