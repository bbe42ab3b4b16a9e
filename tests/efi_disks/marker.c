/* A small x86-64 EFI program that stands in for another system's boot
 * manager in the tests: it writes MARKER on the console and returns. */
#ifndef MARKER
#define MARKER L"STAND-IN PROGRAM STARTED"
#endif

struct text_output {
    void *reset;
    unsigned long long (*output_string)(struct text_output *self, const unsigned short *s);
};

/* The system table up to the console's output: the header (24 bytes), the
 * vendor, the revision, the input handle and protocol, the output handle. */
struct system_table {
    unsigned char header[24];
    void *vendor;
    unsigned int revision;
    void *in_handle, *in, *out_handle;
    struct text_output *out;
};

unsigned long long efi_main(void *image, struct system_table *st)
{
    (void)image;
    st->out->output_string(st->out, MARKER L"\r\n");
    return 0;
}
