# In the guest: quintaro -i into /boot/tk of every drive, whose kinds the
# file "kinds" names, one a line, in drive order.
mnt=$KIT_SCRATCH/mnt
mkdir -p "$mnt"
set -- $KIT_DRIVES
for kind in $(cat "$KIT_FILES/kinds"); do
    dev=$1
    shift
    case $kind in
        fat*) mount_fat "$dev" "$mnt" ;;
        *) mount "$dev" "$mnt" ;;
    esac
    quintaro -i "$mnt/boot/tk" || die "quintaro -i on $kind ($dev) failed"
    umount "$mnt"
done
