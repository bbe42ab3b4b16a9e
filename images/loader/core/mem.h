/* Memory for the loader: the C basics the compiler may call, and a heap
 * that is taken in pieces and given back all at once. */
#ifndef KIT_LOADER_MEM_H
#define KIT_LOADER_MEM_H

#include <stddef.h>
#include <stdint.h>

void *memcpy(void *dst, const void *src, size_t n);
void *memmove(void *dst, const void *src, size_t n);
void *memset(void *dst, int c, size_t n);
int memcmp(const void *a, const void *b, size_t n);
size_t strlen(const char *s);

/* 16-byte aligned; NULL when the heap is full. */
void *heap_alloc(uint32_t size);
uint32_t heap_mark(void);
void heap_release(uint32_t mark);

#endif
