/* Memory under UEFI: the C basics the compiler may call, pages from the
 * firmware, and the loader's heap in one block of them. */
#include "images/loader/core/mem.h"

#include "images/loader/core/firmware.h"
#include "images/loader/efi/efi.h"

/* Eight bytes a move, at any alignment, four moves a step, then the rest
 * a byte at a time: plain moves of general registers (no vector registers
 * here, and under emulation a string instruction costs a pass of the
 * translated code per element). A forward copy that loads each step's
 * bytes before it stores them, which memmove relies on. */
typedef uint64_t __attribute__((aligned(1), may_alias)) loose_u64;

void *memcpy(void *dst, const void *src, size_t n)
{
    uint8_t *d = (uint8_t *)dst;
    const uint8_t *s = (const uint8_t *)src;
    for (; n >= 32; n -= 32, d += 32, s += 32) {
        const loose_u64 *from = (const loose_u64 *)s;
        loose_u64 *to = (loose_u64 *)d;
        uint64_t a = from[0], b = from[1], c = from[2], e = from[3];
        to[0] = a;
        to[1] = b;
        to[2] = c;
        to[3] = e;
    }
    while (n--)
        *d++ = *s++;
    return dst;
}

void *memset(void *dst, int c, size_t n)
{
    uint8_t *d = (uint8_t *)dst;
    while (n--)
        *d++ = (uint8_t)c;
    return dst;
}

void *efi_pages(uint64_t size)
{
    uint64_t at = 0;
    if (efi_bs->allocate_pages(EFI_ALLOCATE_ANY_PAGES, EFI_LOADER_DATA, (size + 4095) >> 12, &at))
        return 0;
    return (void *)(uintptr_t)at;
}

void efi_pages_free(void *at, uint64_t size)
{
    if (at)
        efi_bs->free_pages((uint64_t)(uintptr_t)at, (size + 4095) >> 12);
}

/* The heap: the readers' tables and buffers for every partition mounted,
 * the menu's lists. */
enum { HEAP_SIZE = 32u << 20 };
static uint8_t *heap_base;
static uint32_t heap_top;

void *heap_alloc(uint32_t size)
{
    if (!heap_base && !(heap_base = efi_pages(HEAP_SIZE)))
        return 0;
    uint32_t at = (heap_top + 15) & ~15u;
    if (size > HEAP_SIZE - at)
        return 0;
    heap_top = at + size;
    return heap_base + at;
}

uint32_t heap_mark(void) { return heap_top; }

void heap_release(uint32_t mark) { heap_top = mark; }

void *firmware_menu_memory(uint32_t size)
{
    static void *menu;
    if (!menu)
        menu = efi_pages(size);
    return menu;
}
