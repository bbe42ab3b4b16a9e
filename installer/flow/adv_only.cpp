// The ADV-only driver: change the ADV of an existing installation in place,
// touching neither the loader image nor the boot sector. It first finishes an
// install that was cut off after its boot-sector write, so that the ADV goes
// into the file the loader reads, and refuses a loader file that does not
// lie where its installation recorded it.
#include "installer/flow/flow.h"

#include "installer/adv/adv.h"
#include "installer/adv/adv_store.h"
#include "installer/cli/cli.h"
#include "installer/discovery/discovery.h"
#include "installer/io/io.h"
#include "installer/io/unique_fd.h"

int modify_adv_only(const char *directory)
{
    if (!install_options.not_started && refuse_not_started(directory) != 0)
        return 1;
    const char *device_name = nullptr;
    unique_fd device{open_device(directory, nullptr, &device_name)};
    if (!device.valid())
        return 1;
    // From before the ADV is read until it is written back.
    lock_device(device.get(), directory, device_name);
    if (recover_interrupted_install(directory, device.get()) != 0)
        return 1;

    const char *file_name = nullptr;
    if (read_adv_from_install(directory, device.get(), &file_name) < 0 || apply_adv_options() < 0)
        return 1;

    if (fs_kind == FS_BTRFS) {
        // The device is open with synchronous writes.
        write_full(device.get(), adv_block, ADV_BLOCK_SIZE, BTRFS_ADV_OFFSET);
        return 0;
    }
    if (check_loader_in_place(directory, file_name, device.get()) != 0)
        return 1;
    return write_adv_file(directory, file_name) < 0 ? 1 : 0;
}
