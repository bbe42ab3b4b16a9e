/* Programs verified by the signed first stage that started the loader:
 * its verification protocol checks a program against the keys it trusts
 * (its own built-in certificate, the Machine Owner Keys, db), which the
 * firmware's own check does not know. A program the first stage accepts
 * is then loaded with the firmware's image check told the answer: the
 * platform's security protocols are wrapped for that one LoadImage, and
 * for every other file they decide as before. */
#include "images/loader/efi/secure_boot.h"

#include "images/loader/efi/efi.h"

/* The first stage's verification protocol. Its functions follow the
 * System V calling convention of the first stage's build, not the
 * firmware's. */
#define SHIM_LOCK_GUID                                                                             \
    {                                                                                              \
        0x605dab50, 0xe046, 0x4300, { 0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23 }             \
    }
struct shim_lock {
    efi_status __attribute__((sysv_abi)) (*verify)(void *buffer, uint32_t size);
    void *hash, *context;
};

/* The platform's image checks: the PI Security and Security2 protocols. */
#define SECURITY_ARCH_GUID                                                                         \
    {                                                                                              \
        0xa46423e3, 0x4617, 0x49f1, { 0xb9, 0xff, 0xd1, 0xbf, 0xa9, 0x11, 0x58, 0x39 }             \
    }
#define SECURITY2_ARCH_GUID                                                                        \
    {                                                                                              \
        0x94ab2f58, 0x1438, 0x4ef1, { 0x91, 0x52, 0x18, 0x94, 0x1a, 0x3a, 0x0e, 0x68 }             \
    }
struct security_arch {
    efi_status (*file_authentication_state)(const struct security_arch *self, uint32_t status,
                                            const struct efi_device_path *file);
};
struct security2_arch {
    efi_status (*file_authentication)(const struct security2_arch *self,
                                      const struct efi_device_path *path, void *buffer,
                                      uint64_t size, uint8_t boot_policy);
};

static const struct efi_guid shim_lock_guid = SHIM_LOCK_GUID;
static const struct efi_guid security_guid = SECURITY_ARCH_GUID;
static const struct efi_guid security2_guid = SECURITY2_ARCH_GUID;

/* The one file the wrapped checks let through while it is being loaded. */
static struct {
    const void *buffer;
    const struct efi_device_path *path;
    struct security_arch *security;
    struct security2_arch *security2;
    efi_status (*state_before)(const struct security_arch *, uint32_t,
                               const struct efi_device_path *);
    efi_status (*authentication_before)(const struct security2_arch *,
                                        const struct efi_device_path *, void *, uint64_t, uint8_t);
} verified;

static efi_status wrapped_state(const struct security_arch *self, uint32_t status,
                                const struct efi_device_path *file)
{
    if (verified.path && file == verified.path)
        return EFI_SUCCESS;
    return verified.state_before(self, status, file);
}

static efi_status wrapped_authentication(const struct security2_arch *self,
                                         const struct efi_device_path *path, void *buffer,
                                         uint64_t size, uint8_t boot_policy)
{
    if (verified.buffer && buffer == verified.buffer)
        return EFI_SUCCESS;
    return verified.authentication_before(self, path, buffer, size, boot_policy);
}

int efi_first_stage_verifies(const void *buffer, uint64_t size)
{
    struct shim_lock *lock;
    if (size > 0xffffffffu ||
        efi_bs->locate_protocol(&shim_lock_guid, 0, (void **)&lock) != EFI_SUCCESS || !lock)
        return 0;
    return lock->verify((void *)buffer, (uint32_t)size) == EFI_SUCCESS;
}

efi_status efi_load_verified(struct efi_device_path *path, void *buffer, uint64_t size,
                             efi_handle *image)
{
    struct security_arch *security = 0;
    struct security2_arch *security2 = 0;
    if (efi_bs->locate_protocol(&security_guid, 0, (void **)&security) != EFI_SUCCESS)
        security = 0;
    if (efi_bs->locate_protocol(&security2_guid, 0, (void **)&security2) != EFI_SUCCESS)
        security2 = 0;
    verified.buffer = buffer;
    verified.path = path;
    if (security) {
        verified.state_before = security->file_authentication_state;
        security->file_authentication_state = wrapped_state;
    }
    if (security2) {
        verified.authentication_before = security2->file_authentication;
        security2->file_authentication = wrapped_authentication;
    }
    efi_status s = efi_bs->load_image(0, efi_image, path, buffer, size, image);
    if (security)
        security->file_authentication_state = verified.state_before;
    if (security2)
        security2->file_authentication = verified.authentication_before;
    verified.buffer = 0;
    verified.path = 0;
    return s;
}
