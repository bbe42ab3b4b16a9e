// quintaro-efi: puts the EFI loader into a directory on a FAT file system
// (the EFI system partition), optionally also at the removable-media path,
// and optionally registers a firmware boot entry for it.
#include "installer/efi/efi.h"

#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "installer/cli/cli.h"
#include "installer/efi/first_stage.h"
#include "installer/efi/secure_boot.h"

namespace {

enum { EXIT_DONE = 0, EXIT_FAILED = 1, EXIT_USAGE = 2 };

// The largest image accepted: far above any loader, far below a mistake
// such as a disk image.
constexpr size_t largest_image = 64u << 20;

const char usage_text[] =
    "Usage: quintaro-efi [options] DIRECTORY\n"
    "Installs the TARVOKEN EFI loader as DIRECTORY/tarvokenx64.efi, and the jpeg.mod\n"
    "beside the image as DIRECTORY/jpeg.mod; DIRECTORY must be on a FAT file system\n"
    "(the EFI system partition).\n"
    "  --removable     also write it as EFI/BOOT/BOOTX64.EFI at the root of that file\n"
    "                  system, the path firmware starts from without a boot entry\n"
    "  --register      make a firmware boot entry for it with efibootmgr (only on a\n"
    "                  system started by UEFI firmware)\n"
    "  --label TEXT    the boot entry's label (default \"TARVOKEN\")\n"
    "  --image FILE    the EFI loader image to install (default: the kit's,\n"
    "                  tarvokenx64.efi in its library directory)\n"
    "  --sign-key KEY  sign what is installed for Secure Boot with this PEM private\n"
    "  --sign-cert CERT  key and certificate (sbsign); by default with\n"
    "                  /etc/quintaro/secureboot/db.key and db.crt when both exist\n"
    "  --no-sign       install the image as it is, even when those exist\n"
    "  --shim          also install Debian's signed first stage (shimx64.efi, with\n"
    "                  mmx64.efi and a BOOTX64.CSV) to start the loader; with\n"
    "                  --removable it is BOOTX64.EFI there, beside fbx64.efi;\n"
    "                  --register makes the entry for it\n"
    "  --shim-dir DIR  where the first stage's files are (default /usr/lib/shim)\n"
    "  -h, --help      print this text\n"
    "  -v, --version   print the version\n"
    "Exit status: 0 installed, 1 refused or failed, 2 a usage error.\n";

enum {
    OPT_REMOVABLE = 1,
    OPT_REGISTER,
    OPT_LABEL,
    OPT_IMAGE,
    OPT_SIGN_KEY,
    OPT_SIGN_CERT,
    OPT_NO_SIGN,
    OPT_SHIM,
    OPT_SHIM_DIR,
};

const struct option long_options[] = {
    {"removable", no_argument, nullptr, OPT_REMOVABLE},
    {"register", no_argument, nullptr, OPT_REGISTER},
    {"label", required_argument, nullptr, OPT_LABEL},
    {"image", required_argument, nullptr, OPT_IMAGE},
    {"sign-key", required_argument, nullptr, OPT_SIGN_KEY},
    {"sign-cert", required_argument, nullptr, OPT_SIGN_CERT},
    {"no-sign", no_argument, nullptr, OPT_NO_SIGN},
    {"shim", no_argument, nullptr, OPT_SHIM},
    {"shim-dir", required_argument, nullptr, OPT_SHIM_DIR},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'v'},
    {nullptr, 0, nullptr, 0},
};

struct efi_options {
    bool removable = false;
    bool register_entry = false;
    std::string label = efi_default_label;
    std::string image;
    std::string sign_key, sign_cert;
    bool no_sign = false;
    bool shim = false;
    std::string shim_dir = first_stage_default_dir;
    const char *directory = nullptr;
};

// The key to sign with: the one given, else the configured pair when both
// files exist. 0 (key empty: no signing), or 1 after a message when only
// one of the configured pair exists.
int choose_signing_key(const efi_options &o, signing_key *key)
{
    if (o.no_sign)
        return EXIT_DONE;
    if (!o.sign_key.empty()) {
        *key = {o.sign_key, o.sign_cert};
        return EXIT_DONE;
    }
    bool has_key = access(secure_boot_default_key, F_OK) == 0,
         has_cert = access(secure_boot_default_cert, F_OK) == 0;
    if (has_key != has_cert) {
        fprintf(stderr,
                "%s: %s exists but %s does not; nothing installed (add the missing one, "
                "or use --no-sign)\n",
                program_name, has_key ? secure_boot_default_key : secure_boot_default_cert,
                has_key ? secure_boot_default_cert : secure_boot_default_key);
        return EXIT_FAILED;
    }
    if (has_key)
        *key = {secure_boot_default_key, secure_boot_default_cert};
    return EXIT_DONE;
}

// The image's bytes once they are known to be the kit's EFI loader.
int load_image(const std::string &path, std::vector<unsigned char> *bytes, std::string *version)
{
    if (read_whole_file(path.c_str(), largest_image, bytes) != 0) {
        fprintf(stderr, "%s: cannot read the EFI loader image %s: %s\n", program_name, path.c_str(),
                strerror(errno));
        return EXIT_FAILED;
    }
    efi_image_facts facts = inspect_efi_image(*bytes);
    if (facts.kind != EFI_IMAGE_OK) {
        fprintf(stderr, "%s: %s is %s; nothing installed\n", program_name, path.c_str(),
                efi_image_problem(facts.kind));
        return EXIT_FAILED;
    }
    *version = facts.version;
    return EXIT_DONE;
}

// Everything a run needs, found before anything is written.
struct install_plan {
    std::vector<unsigned char> image;
    std::string version;
    signing_key key;                              // empty: installed unsigned
    std::optional<first_stage_files> first_stage; // with --shim
    fat_location where;
    std::optional<partition_facts> partition; // with --register
    std::optional<std::string> boot_dir;      // with --removable
    std::vector<unsigned char> plugin;        // jpeg.mod, when beside the image
};

// The checks, in the order a refusal is most useful: the firmware, the
// image, the directory, then what --register and --removable need (the
// removable-media directories are made here, before any file is written).
int prepare(const efi_options &o, install_plan *plan)
{
    if (o.register_entry && !running_on_uefi()) {
        fprintf(
            stderr,
            "%s: --register: this system was not started by UEFI firmware (no %s), so it cannot "
            "make a firmware boot entry; nothing installed (use --removable, or register from a "
            "system started by UEFI)\n",
            program_name, efi_firmware_dir);
        return EXIT_FAILED;
    }
    if (o.register_entry && !efibootmgr_found()) {
        fprintf(stderr,
                "%s: --register: efibootmgr not found in PATH (install Debian's efibootmgr "
                "package); nothing installed\n",
                program_name);
        return EXIT_FAILED;
    }
    if (int r = load_image(o.image, &plan->image, &plan->version))
        return r;
    if (int r = choose_signing_key(o, &plan->key))
        return r;
    if (!plan->key.key.empty() && sign_efi_image(plan->key, &plan->image) != 0)
        return EXIT_FAILED;
    if (o.shim && read_first_stage(o.shim_dir, &plan->first_stage.emplace()) != 0)
        return EXIT_FAILED;
    if (read_plugin(o.image, &plan->plugin) != 0)
        return EXIT_FAILED;
    if (locate_fat_directory(o.directory, &plan->where) != 0)
        return EXIT_FAILED;
    if (o.register_entry && !(plan->partition = find_esp_partition(plan->where)))
        return EXIT_FAILED;
    if (o.removable && !(plan->boot_dir = make_removable_directory(plan->where)))
        return EXIT_FAILED;
    return EXIT_DONE;
}

// The first stage beside the loader, with its key manager and the
// fallback's CSV; with --removable the first stage and its fallback at the
// removable-media path; with --register the entry for the first stage,
// which names the loader in its load options.
int carry_out_first_stage(const efi_options &o, const install_plan &plan,
                          const std::string &loader_below)
{
    const first_stage_files &f = *plan.first_stage;
    const std::string &dir = plan.where.directory;
    if (write_file_atomically(dir, first_stage_name, f.first_stage) != 0 ||
        write_file_atomically(dir, key_manager_name, f.key_manager) != 0 ||
        write_file_atomically(dir, first_stage_csv_name, first_stage_csv(o.label, loader_below)) !=
            0)
        return EXIT_FAILED;
    printf("installed the signed first stage as %s/%s, starting %s\n", dir.c_str(),
           first_stage_name, loader_below.c_str());
    if (plan.boot_dir) {
        const char *name = strrchr(efi_removable_path, '/') + 1;
        if (write_file_atomically(*plan.boot_dir, name, f.first_stage) != 0 ||
            write_file_atomically(*plan.boot_dir, key_manager_name, f.key_manager) != 0 ||
            write_file_atomically(*plan.boot_dir, fallback_name, f.fallback) != 0)
            return EXIT_FAILED;
        printf("installed the first stage also as %s/%s, with its fallback %s\n",
               plan.boot_dir->c_str(), name, fallback_name);
    }
    std::string below = loader_below.substr(0, loader_below.rfind('/') + 1) + first_stage_name;
    if (plan.partition && register_boot_entry(*plan.partition, below, o.label.c_str(),
                                              first_stage_load_options(loader_below)) != 0)
        return EXIT_FAILED;
    return EXIT_DONE;
}

int carry_out(const efi_options &o, const install_plan &plan)
{
    const fat_location &where = plan.where;
    if (write_file_atomically(where.directory, efi_loader_name, plan.image) != 0)
        return EXIT_FAILED;
    printf("installed the EFI loader version %s as %s/%s\n", plan.version.c_str(),
           where.directory.c_str(), efi_loader_name);
    if (!plan.key.key.empty())
        printf("signed for Secure Boot with %s\n", plan.key.cert.c_str());
    std::string below = (where.below_root == "/" ? "" : where.below_root) + "/" + efi_loader_name;
    if (write_plugin(where.directory, plan.plugin) != 0)
        return EXIT_FAILED;
    // The first stage, not the loader, is at the removable-media path then.
    if (plan.first_stage)
        return carry_out_first_stage(o, plan, below);
    if (plan.boot_dir) {
        const char *name = strrchr(efi_removable_path, '/') + 1;
        if (write_file_atomically(*plan.boot_dir, name, plan.image) != 0)
            return EXIT_FAILED;
        printf("installed it also as %s/%s, the removable-media path\n", plan.boot_dir->c_str(),
               name);
    }
    if (plan.boot_dir && write_plugin(*plan.boot_dir, plan.plugin) != 0)
        return EXIT_FAILED;
    if (plan.partition && register_boot_entry(*plan.partition, below, o.label.c_str()) != 0)
        return EXIT_FAILED;
    return EXIT_DONE;
}

int install(const efi_options &o)
{
    install_plan plan;
    if (int r = prepare(o, &plan))
        return r;
    return carry_out(o, plan);
}

int usage_error()
{
    fputs(usage_text, stderr);
    return EXIT_USAGE;
}

} // namespace

int efi_install_main(int argc, char **argv)
{
    program_name = "quintaro-efi";
    efi_options o;
    o.image = default_efi_image_path();
    opterr = 1;
    int c;
    while ((c = getopt_long(argc, argv, "hv", long_options, nullptr)) != -1) {
        switch (c) {
        case OPT_REMOVABLE: o.removable = true; break;
        case OPT_REGISTER: o.register_entry = true; break;
        case OPT_LABEL: o.label = optarg; break;
        case OPT_IMAGE: o.image = optarg; break;
        case OPT_SIGN_KEY: o.sign_key = optarg; break;
        case OPT_SIGN_CERT: o.sign_cert = optarg; break;
        case OPT_NO_SIGN: o.no_sign = true; break;
        case OPT_SHIM: o.shim = true; break;
        case OPT_SHIM_DIR: o.shim_dir = optarg; break;
        case 'h': fputs(usage_text, stdout); return EXIT_DONE;
        case 'v': printf("%s %s\n", program_name, quintaro_version_line); return EXIT_DONE;
        default: return usage_error();
        }
    }
    if (argc - optind != 1)
        return usage_error();
    if (o.label.empty()) {
        fprintf(stderr, "%s: --label needs a text\n", program_name);
        return EXIT_USAGE;
    }
    if (o.sign_key.empty() != o.sign_cert.empty() || (o.no_sign && !o.sign_key.empty())) {
        fprintf(stderr, "%s: --sign-key and --sign-cert go together, and not with --no-sign\n",
                program_name);
        return EXIT_USAGE;
    }
    o.directory = argv[optind];
    int status = install(o);
    if (fflush(stdout) != 0 || ferror(stdout)) {
        perror(program_name);
        return EXIT_FAILED;
    }
    return status;
}
