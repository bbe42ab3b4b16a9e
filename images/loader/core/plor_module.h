/* Loading a PLOR module (a relocatable x86-64 ELF object) inside a boot
 * loader: its declarations are read, its allocated sections placed in one
 * block of memory, its undefined symbols bound by name to the host's table
 * and its relocations applied, every field of the file checked against the
 * file's size first. Firmware-neutral and freestanding; the host supplies
 * the memory and the symbols, and calls the entry points itself (with the
 * System V calling convention the module is built for). */
#ifndef KIT_LOADER_PLOR_MODULE_H
#define KIT_LOADER_PLOR_MODULE_H

#include <stdint.h>

/* One operation or variable the host offers a module. */
struct plor_binding {
    const char *name;
    uint64_t address;
    int function; /* calls reach it through a stub beside the module's code */
};

struct plor_module_host {
    const struct plor_binding *bindings;
    uint32_t binding_count;
    const char *const *modules; /* the dependencies the host provides */
    uint32_t module_count;
    /* Memory that may hold code and data, or 0. */
    void *(*alloc)(uint64_t size);
    void (*release)(void *at, uint64_t size);
};

enum { PLOR_MODULE_NAME_MAX = 32, PLOR_MODULE_LICENSE_MAX = 64 };

struct plor_module {
    uint8_t *base;
    uint64_t size;
    uint64_t init, fini; /* addresses of plor_mod_init and plor_mod_fini */
    char name[PLOR_MODULE_NAME_MAX];
    char license[PLOR_MODULE_LICENSE_MAX];
};

/* Loads the module file (size bytes at file, which the caller keeps until
 * this returns). 0 with *m filled in, or -1 with *why saying what is wrong
 * and nothing kept. The file is hostile input: nothing in it is trusted. */
int plor_module_load(const struct plor_module_host *h, const uint8_t *file, uint64_t size,
                     struct plor_module *m, const char **why);
/* Gives the module's memory back (after its plor_mod_fini ran). */
void plor_module_release(const struct plor_module_host *h, struct plor_module *m);

#endif
