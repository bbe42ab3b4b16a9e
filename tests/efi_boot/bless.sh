# In the guest: the package's bless-boot on the EFI system partition marks
# the boot good: good+1-1.conf, which the loader started (and renamed) at
# the last boot under UEFI, becomes good.conf; a second run has nothing to do. Before
# that, quintaro-status shows the records (text and JSON), bad+2.conf's two
# tries, kept under SeaBIOS, too.
mnt=$KIT_SCRATCH/mnt
mkdir -p "$mnt"
mount_fat "${KIT_DRIVE1}1" "$mnt"
e=$mnt/loader/entries
# What quintaro-status makes of the ADV's boot-count record first.
text=$(quintaro-status "$mnt/EFI/BOOT" 2>/dev/null)
for l in "boot count: good+1-1.conf, 0 tries taken by the loader, started at the last boot" \
         "boot count: bad+2.conf, 2 tries taken by the loader"; do
    printf '%s\n' "$text" | grep -qxF "$l" || die "quintaro-status has no line '$l': $text"
done
json=$(quintaro-status --json "$mnt/EFI/BOOT" 2>/dev/null)
for m in '"boot_counts":[{"file":"good+1-1.conf","tries_taken":0,"started_last":true},{"file":"bad+2.conf","tries_taken":2,"started_last":false}]' \
         '"loader_variables":{"LoaderEntryOneShot":null,"LoaderEntryDefault":null,"LoaderConfigTimeout":null,"LoaderConfigTimeoutOneShot":null}'; do
    case $json in *"$m"*) ;; *) die "quintaro-status --json has no $m: $json" ;; esac
done
out=$(sh "$KIT_FILES/bless-boot" "$mnt/EFI/BOOT") || die "bless-boot failed: $out"
[ "$out" = "bless-boot: the boot is good: $e/good+1-1.conf is now good.conf" ] || die "bless-boot said: $out"
[ -f "$e/good.conf" ] && [ ! -e "$e/good+1-1.conf" ] || die "good+1-1.conf was not renamed"
out=$(sh "$KIT_FILES/bless-boot" "$mnt/EFI/BOOT") || die "bless-boot failed the second time: $out"
[ -z "$out" ] || die "bless-boot, the second time: $out"
umount "$mnt"
