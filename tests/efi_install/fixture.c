/* A small x86-64 EFI application that stands in for the EFI loader in the
 * install tests: a real PE32+ image from clang and lld-link, carrying the
 * loader's version marker (FIXTURE_VERSION). It returns at once. */
#ifndef FIXTURE_VERSION
#define FIXTURE_VERSION "0.0"
#endif

#ifdef FIXTURE_MARKER
static const char marker[] = "TARVOKEN EFI loader version " FIXTURE_VERSION;
#else
static const char marker[] = "some other EFI application";
#endif

unsigned long long efi_main(void *image, void *system_table)
{
    (void)image;
    (void)system_table;
    const volatile char *m = marker;
    return (unsigned long long)m[0] * 0;
}
