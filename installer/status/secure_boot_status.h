// quintaro-status on Secure Boot: the firmware's state (efivarfs), who
// signed the installed EFI loader and the default entry's kernel, and
// whether a key of the firmware's db or the enrolled Machine Owner Keys
// trusts each signature (sbverify against each certificate of those
// lists). Only reads.
#pragma once

#include <string>
#include <vector>

enum secure_boot_state { SB_UNKNOWN, SB_OFF, SB_ON, SB_SETUP_MODE };

struct signature_facts {
    std::string file;                 // the file looked at (a path of this system); empty: none
    bool checked = false;             // sbverify could read it
    std::string problem;              // why not
    std::vector<std::string> signers; // certificate subjects; empty: not signed
    std::string trusted_by;           // "db", "MokListRT", or empty
};

struct secure_boot_facts {
    secure_boot_state state = SB_UNKNOWN;
    std::string unknown_why;
    int db_certificates = 0, mok_certificates = 0;
    signature_facts loader, kernel;
    std::vector<std::string> warnings;
};

// An EFI signature database (db, MokListRT: EFI_SIGNATURE_LIST records)
// as the DER X.509 certificates it holds; hashes and other kinds are
// skipped. A list that runs past the data ends the walk.
std::vector<std::string> signature_list_certificates(const std::string &data);

// Gathers the facts: the firmware's variables in variables_dir (when uefi),
// the loader image loader_file and the kernel file kernel_file (either may
// be empty: not looked at).
void gather_secure_boot(const char *variables_dir, bool uefi, const std::string &loader_file,
                        const std::string &kernel_file, secure_boot_facts *facts);

struct status_facts;
// gather_secure_boot for an installation: the EFI loader beside it and the
// default entry's kernel (on the file system the entries were read from,
// found below the directory's mount point).
void gather_installed_secure_boot(const status_facts &installation, secure_boot_facts *facts);

// The report's lines ("Secure Boot: ...", "EFI loader signature: ...",
// "default kernel signature: ...", warnings) and its JSON member's value.
void print_secure_boot_text(const secure_boot_facts &facts, std::string *out);
std::string secure_boot_json(const secure_boot_facts &facts);
