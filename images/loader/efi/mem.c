/* Memory under UEFI: the C basics the compiler may call, pages from the
 * firmware, and the loader's heap in one block of them. */
#include "images/loader/core/mem.h"

#include "images/loader/core/firmware.h"
#include "images/loader/efi/efi.h"

void *memcpy(void *dst, const void *src, size_t n)
{
    uint8_t *d = (uint8_t *)dst;
    const uint8_t *s = (const uint8_t *)src;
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
