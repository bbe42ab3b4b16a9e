// Secure Boot on the installer's side: signing the EFI loader with the
// machine owner's key (Debian's sbsign), reading an image's signatures
// (sbverify) and the firmware's Secure Boot state from efivarfs.
#pragma once

#include <optional>
#include <string>
#include <vector>

// The key and certificate quintaro-efi signs with when none are given and
// both exist; the kernel hook signs kernels with the same pair.
inline constexpr const char secure_boot_default_key[] = "/etc/quintaro/secureboot/db.key";
inline constexpr const char secure_boot_default_cert[] = "/etc/quintaro/secureboot/db.crt";

struct signing_key {
    std::string key;  // PEM private key, unencrypted, readable by its owner only
    std::string cert; // PEM certificate
};

// Whether a private key file may be used: a regular file that neither its
// group nor others can read or write. 0, or 1 after a message.
int check_private_key(const std::string &path);

// Signs an image's bytes in place with sbsign (through a private temporary
// directory; the tool runs without a shell). 0, or 1 after a message.
int sign_efi_image(const signing_key &key, std::vector<unsigned char> *bytes);

// The signers sbverify lists for an image (each certificate's subject), in
// its order: empty when it carries no signature. None when sbverify is
// missing or cannot read the file (why in *problem).
std::optional<std::vector<std::string>> image_signers(const std::string &path,
                                                      std::string *problem);
