/* The few UEFI interfaces the loader uses, as UEFI defines them (x86-64:
 * the Microsoft calling convention, which the compiler's Windows target
 * uses throughout). Tables list every member up
 * to the last one used, so that the offsets are right; members not used
 * are plain pointers. */
#ifndef KIT_LOADER_UEFI_H
#define KIT_LOADER_UEFI_H

#include <stddef.h>
#include <stdint.h>

typedef uint64_t efi_status;
typedef void *efi_handle;
typedef void *efi_event;
typedef uint16_t char16;

#define EFI_ERROR_BIT 0x8000000000000000ull
enum {
    EFI_SUCCESS = 0,
};
#define EFI_LOAD_ERROR (EFI_ERROR_BIT | 1)
#define EFI_INVALID_PARAMETER (EFI_ERROR_BIT | 2)
#define EFI_UNSUPPORTED (EFI_ERROR_BIT | 3)
#define EFI_BUFFER_TOO_SMALL (EFI_ERROR_BIT | 5)
#define EFI_NOT_READY (EFI_ERROR_BIT | 6)
#define EFI_NOT_FOUND (EFI_ERROR_BIT | 14)
#define EFI_ACCESS_DENIED (EFI_ERROR_BIT | 15)
#define EFI_SECURITY_VIOLATION (EFI_ERROR_BIT | 26)

struct efi_guid {
    uint32_t d1;
    uint16_t d2, d3;
    uint8_t d4[8];
};

struct efi_table_header {
    uint64_t signature;
    uint32_t revision, header_size, crc32, reserved;
};

struct efi_input_key {
    uint16_t scan_code;
    char16 unicode_char;
};

struct efi_text_input {
    efi_status (*reset)(struct efi_text_input *self, uint8_t extended);
    efi_status (*read_key_stroke)(struct efi_text_input *self, struct efi_input_key *key);
    efi_event wait_for_key;
};

struct efi_text_output {
    efi_status (*reset)(struct efi_text_output *self, uint8_t extended);
    efi_status (*output_string)(struct efi_text_output *self, const char16 *s);
    void *test_string, *query_mode, *set_mode;
    efi_status (*set_attribute)(struct efi_text_output *self, uint64_t attribute);
    efi_status (*clear_screen)(struct efi_text_output *self);
    efi_status (*set_cursor_position)(struct efi_text_output *self, uint64_t column, uint64_t row);
    efi_status (*enable_cursor)(struct efi_text_output *self, uint8_t visible);
};

enum { EFI_ALLOCATE_ANY_PAGES = 0, EFI_ALLOCATE_MAX_ADDRESS = 1 };
enum { EFI_LOADER_DATA = 2 };
enum { EFI_BY_PROTOCOL = 2 };

struct efi_device_path {
    uint8_t type, subtype;
    uint8_t length[2];
};
enum {
    DP_MEDIA = 4,
    DP_END = 0x7f,
    DP_MEDIA_HARD_DRIVE = 1,
    DP_MEDIA_VENDOR = 3,
    DP_MEDIA_FILE = 4,
    DP_END_ENTIRE = 0xff,
};

struct efi_boot_services {
    struct efi_table_header hdr;
    void *raise_tpl, *restore_tpl;
    efi_status (*allocate_pages)(int type, int memory_type, uint64_t pages, uint64_t *address);
    efi_status (*free_pages)(uint64_t address, uint64_t pages);
    void *get_memory_map;
    efi_status (*allocate_pool)(int memory_type, uint64_t size, void **buffer);
    efi_status (*free_pool)(void *buffer);
    void *create_event, *set_timer, *wait_for_event, *signal_event, *close_event;
    efi_status (*check_event)(efi_event event);
    void *install_protocol_interface, *reinstall_protocol_interface, *uninstall_protocol_interface;
    efi_status (*handle_protocol)(efi_handle handle, const struct efi_guid *protocol,
                                  void **interface);
    void *reserved, *register_protocol_notify, *locate_handle, *locate_device_path,
        *install_configuration_table;
    efi_status (*load_image)(uint8_t boot_policy, efi_handle parent,
                             const struct efi_device_path *path, void *source, uint64_t size,
                             efi_handle *image);
    efi_status (*start_image)(efi_handle image, uint64_t *exit_data_size, char16 **exit_data);
    efi_status (*exit)(efi_handle image, efi_status status, uint64_t data_size, char16 *data);
    efi_status (*unload_image)(efi_handle image);
    void *exit_boot_services, *get_next_monotonic_count;
    efi_status (*stall)(uint64_t microseconds);
    efi_status (*set_watchdog_timer)(uint64_t timeout, uint64_t code, uint64_t size, char16 *data);
    void *connect_controller, *disconnect_controller, *open_protocol, *close_protocol,
        *open_protocol_information, *protocols_per_handle;
    efi_status (*locate_handle_buffer)(int search, const struct efi_guid *protocol, void *key,
                                       uint64_t *count, efi_handle **buffer);
    efi_status (*locate_protocol)(const struct efi_guid *protocol, void *registration,
                                  void **interface);
    efi_status (*install_multiple_protocol_interfaces)(efi_handle *handle, ...);
    efi_status (*uninstall_multiple_protocol_interfaces)(efi_handle handle, ...);
};

struct efi_runtime_services {
    struct efi_table_header hdr;
    efi_status (*get_time)(void *time, void *capabilities);
    void *set_time, *get_wakeup_time, *set_wakeup_time, *set_virtual_address_map, *convert_pointer;
    efi_status (*get_variable)(const char16 *name, const struct efi_guid *vendor,
                               uint32_t *attributes, uint64_t *size, void *data);
    void *get_next_variable_name;
    efi_status (*set_variable)(const char16 *name, const struct efi_guid *vendor,
                               uint32_t attributes, uint64_t size, const void *data);
    void *get_next_high_monotonic_count;
    void (*reset_system)(uint32_t type, efi_status status, uint64_t size, const void *data);
};
enum {
    EFI_VARIABLE_NON_VOLATILE = 1,
    EFI_VARIABLE_BOOTSERVICE_ACCESS = 2,
    EFI_VARIABLE_RUNTIME_ACCESS = 4,
};

struct efi_system_table {
    struct efi_table_header hdr;
    char16 *firmware_vendor;
    uint32_t firmware_revision;
    efi_handle console_in_handle;
    struct efi_text_input *con_in;
    efi_handle console_out_handle;
    struct efi_text_output *con_out;
    efi_handle standard_error_handle;
    struct efi_text_output *std_err;
    struct efi_runtime_services *runtime_services;
    struct efi_boot_services *boot_services;
};

struct efi_loaded_image {
    uint32_t revision;
    efi_handle parent_handle;
    struct efi_system_table *system_table;
    efi_handle device_handle;
    struct efi_device_path *file_path;
    void *reserved;
    uint32_t load_options_size;
    void *load_options;
    void *image_base;
    uint64_t image_size;
};

struct efi_block_io_media {
    uint32_t media_id;
    uint8_t removable_media, media_present, logical_partition, read_only, write_caching;
    uint32_t block_size;
    uint32_t io_align;
    uint64_t last_block;
};

struct efi_block_io {
    uint64_t revision;
    struct efi_block_io_media *media;
    efi_status (*reset)(struct efi_block_io *self, uint8_t extended);
    efi_status (*read_blocks)(struct efi_block_io *self, uint32_t media_id, uint64_t lba,
                              uint64_t size, void *buffer);
    efi_status (*write_blocks)(struct efi_block_io *self, uint32_t media_id, uint64_t lba,
                               uint64_t size, const void *buffer);
    efi_status (*flush_blocks)(struct efi_block_io *self);
};

struct efi_load_file2 {
    efi_status (*load_file)(struct efi_load_file2 *self, const struct efi_device_path *path,
                            uint8_t boot_policy, uint64_t *size, void *buffer);
};

/* The protocols, by their GUIDs. */
/* clang-format off */
#define EFI_LOADED_IMAGE_GUID {0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}}
#define EFI_BLOCK_IO_GUID {0x964e5b21, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}}
#define EFI_DEVICE_PATH_GUID {0x09576e91, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}}
#define EFI_LOAD_FILE2_GUID {0x4006c0c1, 0xfcb3, 0x403e, {0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d}}
#define EFI_GLOBAL_VARIABLE_GUID {0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}}
#define EFI_PARTITION_INFO_GUID {0x8cf2f62c, 0xbc9b, 0x4821, {0x80, 0x8d, 0xec, 0x9e, 0xc4, 0x21, 0xa1, 0xa0}}
/* The vendor media node through which Linux's EFI stub asks for its initrd. */
#define LINUX_INITRD_MEDIA_GUID {0x5568e427, 0x68fc, 0x4f3d, {0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68}}
/* clang-format on */

/* The partition info protocol's record: its revision, type (2: GPT) and,
 * at byte 16, the partition's GPT entry (type GUID first). */
enum { PARTITION_INFO_TYPE = 4, PARTITION_INFO_GPT = 2, PARTITION_INFO_ENTRY = 16 };

#endif
