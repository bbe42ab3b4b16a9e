#!/bin/bash
# Checks the Debian package that scripts/package made from BUILD_DIR:
#   check-deb.sh DEB BUILD_DIR
# - its files are exactly what cmake --install puts under DESTDIR, owned by
#   root, and they are the kit's files and nothing else (nothing from the
#   tests); every raw boot image and the module are the build's;
# - unpacked into a fresh directory (dpkg -x), quintaro --version names the
#   package's version, and plor-host decodes a JPEG with the unpacked
#   jpeg.mod, found without a path, the same as the build's plor-host does;
#   quintaro-status --version and quintaro-efi --version name it too; where
#   the build makes the EFI loader, it is packaged beside the boot images
#   and the unpacked quintaro-efi takes that one;
# - its manual pages render without a warning;
# - lintian reports no error (warnings and notes are shown).
# Cleans up after itself on every path; fails, never skips, when a tool is
# missing.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
deb=${1:?usage: check-deb.sh DEB BUILD_DIR}
build=${2:?usage: check-deb.sh DEB BUILD_DIR}
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

for tool in dpkg dpkg-deb lintian cmake cjpeg cmp objcopy; do
    command -v "$tool" >/dev/null || { echo "check-deb: missing tool: $tool (run scripts/install-packages)"; exit 1; }
done
[ -f "$deb" ] || { echo "check-deb: no package $deb"; exit 1; }

work=$(mktemp -d /tmp/kit-deb.XXXXXX)
trap 'rm -rf "$work"' EXIT

# ---- Contents against cmake --install ----
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
DESTDIR="$work/staged" cmake --install "$build" --strip >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; echo "check-deb: cmake --install failed"; exit 1; }
# "mode path" lines, directories with a trailing slash as dpkg-deb shows them.
(cd "$work/staged" && find . -mindepth 1 \( -type d -printf '%M %p/\n' \) -o -printf '%M %p\n') |
    sort -k2 >"$work/installed"
dpkg-deb --contents "$deb" | awk '$6 != "./" {print $1, $6}' | sort -k2 >"$work/packaged"
if diff -u "$work/installed" "$work/packaged" >"$work/contents.diff"; then
    pass "the package holds exactly the $(wc -l <"$work/packaged") entries that cmake --install makes"
else
    fail "package contents differ from cmake --install (- installed, + packaged):"
    cat "$work/contents.diff"
fi
owners=$(dpkg-deb --contents "$deb" | awk '{print $2}' | sort -u)
[ "$owners" = root/root ] && pass "every entry is owned by root/root" || fail "owners: $owners"

libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
kitlib=${prefix#/}/$libdir/tarvoken
files=$(awk '$1 !~ /^d/ {sub("^\\./", "", $2); print $2}' "$work/packaged")
for required in "${prefix#/}/sbin/quintaro" "${prefix#/}/sbin/quintaro-status" "${prefix#/}/sbin/quintaro-efi" \
                "${prefix#/}/bin/plor-host" "$kitlib/jpeg.mod" \
                "$kitlib/boot.bin" "$kitlib/loader.bin" \
                "${prefix#/}/share/man/man8/quintaro.8.gz" "${prefix#/}/share/man/man8/quintaro-status.8.gz" \
                "${prefix#/}/share/man/man8/quintaro-efi.8.gz" \
                "${prefix#/}/share/man/man1/plor-host.1.gz" \
                "${prefix#/}/share/doc/tarvoken/copyright" \
                etc/kernel/postinst.d/zz-tarvoken etc/kernel/postrm.d/zz-tarvoken \
                etc/initramfs/post-update.d/zz-tarvoken; do
    grep -qxF "$required" <<<"$files" || fail "missing from the package: $required"
done
unexpected=$(grep -vxE "${prefix#/}/(sbin/quintaro|sbin/quintaro-status|sbin/quintaro-efi|bin/plor-host|share/man/man[18]/[a-z-]+\.[18]\.gz|share/doc/tarvoken/(copyright|changelog\.gz)|share/lintian/overrides/tarvoken|libexec/tarvoken/bless-boot)|lib/systemd/system/tarvoken-bless-boot\.service|$kitlib/(jpeg\.mod|[a-z0-9_-]+\.bin|tarvokenx64\.efi)|etc/kernel/post(inst|rm)\.d/zz-tarvoken|etc/initramfs/post-update\.d/zz-tarvoken" <<<"$files")
[ -z "$unexpected" ] && pass "only the kit's files are packaged" || fail "files that are not the kit's: $unexpected"

# ---- The kernel hooks: configuration files, running the packaged program ----
conffiles=$(dpkg-deb --info "$deb" conffiles 2>/dev/null)
if [ "$conffiles" = "$(printf '/etc/kernel/postinst.d/zz-tarvoken\n/etc/kernel/postrm.d/zz-tarvoken\n/etc/initramfs/post-update.d/zz-tarvoken')" ]; then
    pass "the kernel hooks are the package's configuration files"
else
    fail "conffiles: '$conffiles', expected the three kernel hooks"
fi

# ---- Unpacked into a fresh directory ----
root="$work/root"
dpkg -x "$deb" "$root" || { echo "check-deb: dpkg -x failed"; exit 1; }
# Every boot image of the build and the module are the build's (the module
# without its debug information).
images=0
while read -r bin; do
    [ -n "$bin" ] || continue
    name=$(basename "$bin")
    images=$((images + 1))
    if [ -f "$root/$kitlib/$name" ]; then
        cmp -s "$bin" "$root/$kitlib/$name" || fail "$name differs from the build's"
    else
        fail "the build's image $name is not in the package"
    fi
done <"$build/packaging/boot-images.txt"
[ "$images" -ge 2 ] || fail "the build lists $images boot images"
objcopy --strip-debug "$build/video/readers/jpeg/jpeg.mod" "$work/jpeg.mod"
cmp -s "$work/jpeg.mod" "$root/$kitlib/jpeg.mod" && pass "jpeg.mod and the $images boot images are the build's" ||
    fail "jpeg.mod differs from the build's"

version=$(dpkg-deb --field "$deb" Version)
quintaro="$root/${prefix#/}/sbin/quintaro"
out=$("$quintaro" --version 2>&1)
status=$?
if [ "$status" = 0 ] && [ "$out" = "$quintaro $version (TARVOKEN boot loader kit)" ]; then
    pass "quintaro --version: $out"
else
    fail "quintaro --version (status $status): $out; expected version $version"
fi

status_tool="$root/${prefix#/}/sbin/quintaro-status"
for hook in postinst postrm; do
    hook=$root/etc/kernel/$hook.d/zz-tarvoken
    if [ -x "$hook" ] && grep -qxF "status=$prefix/sbin/quintaro-status" "$hook" && sh -n "$hook"; then
        pass "${hook#"$root"} runs $prefix/sbin/quintaro-status"
    else
        fail "${hook#"$root"} is not an executable shell script running $prefix/sbin/quintaro-status"
    fi
done
bless=$root/${prefix#/}/libexec/tarvoken/bless-boot
unit=$root/lib/systemd/system/tarvoken-bless-boot.service
if [ -x "$bless" ] && grep -qxF "status=$prefix/sbin/quintaro-status" "$bless" && sh -n "$bless" &&
    grep -qxF "ExecStart=$prefix/libexec/tarvoken/bless-boot /boot" "$unit"; then
    pass "tarvoken-bless-boot.service runs $prefix/libexec/tarvoken/bless-boot, which runs $prefix/sbin/quintaro-status"
else
    fail "tarvoken-bless-boot.service or the bless-boot it runs does not name the packaged programs"
fi
out=$("$status_tool" --version 2>&1)
status=$?
if [ "$status" = 0 ] && [ "$out" = "quintaro-status $version (TARVOKEN boot loader kit)" ]; then
    pass "quintaro-status --version: $out"
else
    fail "quintaro-status --version (status $status): $out; expected version $version"
fi

efi_tool="$root/${prefix#/}/sbin/quintaro-efi"
out=$("$efi_tool" --version 2>&1)
status=$?
if [ "$status" = 0 ] && [ "$out" = "quintaro-efi $version (TARVOKEN boot loader kit)" ]; then
    pass "quintaro-efi --version: $out"
else
    fail "quintaro-efi --version (status $status): $out; expected version $version"
fi
# The unpacked quintaro-efi installs the unpacked EFI loader: refused on a
# directory that is not on FAT only after it has read and checked that
# image (a missing or foreign image is named before the directory).
if [ -f "$root/$kitlib/tarvokenx64.efi" ]; then
    mkdir "$work/not-fat"
    out=$("$efi_tool" "$work/not-fat" 2>&1)
    grep -qF "$work/not-fat is not on a FAT file system" <<<"$out" &&
        pass "the unpacked quintaro-efi takes the unpacked EFI loader" ||
        fail "the unpacked quintaro-efi with the unpacked EFI loader: $out"
fi

host="$root/${prefix#/}/bin/plor-host"
module="$root/$kitlib/jpeg.mod"
# A small picture with colour and detail: 48 x 32, 4:2:0.
{ printf 'P6\n48 32\n255\n'; for ((y = 0; y < 32; y++)); do for ((x = 0; x < 48; x++)); do
      printf "\\$(printf %03o $((x * 5)))\\$(printf %03o $((y * 8)))\\$(printf %03o $(((x * y) % 256)))"
  done; done; } >"$work/in.ppm"
cjpeg -quality 90 -sample 2x2 "$work/in.ppm" >"$work/in.jpg" || fail "cjpeg failed"
out=$("$host" --help)
grep -qF "(default $module)" <<<"$out" && pass "the unpacked plor-host names the unpacked module" ||
    fail "the unpacked plor-host would load another module: $out"
out=$("$host" "$work/in.jpg" "$work/out.ppm" 2>&1)
status=$?
"$build/host/plor-host" "$work/in.jpg" "$work/build.ppm" >/dev/null 2>&1
if [ "$status" = 0 ] && [ "$(head -c 13 "$work/out.ppm")" = "$(printf 'P6\n48 32\n255\n')" ] &&
   cmp -s "$work/out.ppm" "$work/build.ppm"; then
    pass "the unpacked plor-host decodes a JPEG with the unpacked jpeg.mod, as the build's does"
else
    fail "the unpacked plor-host (status $status): $out"
fi
mv "$module" "$module.away"
out=$("$host" "$work/in.jpg" "$work/out2.ppm" 2>&1)
status=$?
mv "$module.away" "$module"
if [ "$status" = 2 ] && grep -qF "$module" <<<"$out"; then
    pass "without the unpacked module it fails with status 2 and names it"
else
    fail "without the unpacked module (status $status): $out"
fi

# ---- Manual pages ----
mkdir -p "$work/man"
zcat "$root/${prefix#/}/share/man/man8/quintaro.8.gz" >"$work/man/quintaro.8"
zcat "$root/${prefix#/}/share/man/man8/quintaro-status.8.gz" >"$work/man/quintaro-status.8"
zcat "$root/${prefix#/}/share/man/man8/quintaro-efi.8.gz" >"$work/man/quintaro-efi.8"
zcat "$root/${prefix#/}/share/man/man1/plor-host.1.gz" >"$work/man/plor-host.1"
"$here/check-man.sh" "$work/man/quintaro.8" "$quintaro" --help || fail "quintaro(8)"
"$here/check-man.sh" "$work/man/quintaro-status.8" "$status_tool" --help || fail "quintaro-status(8)"
"$here/check-man.sh" "$work/man/quintaro-efi.8" "$efi_tool" --help || fail "quintaro-efi(8)"
"$here/check-man.sh" "$work/man/plor-host.1" "$host" --help || fail "plor-host(1)"

# ---- lintian ----
if lintian --fail-on error --info "$deb" >"$work/lintian" 2>&1; then
    pass "lintian reports no error"
else
    fail "lintian reports errors"
fi
cat "$work/lintian"

if [ "$failures" = 0 ]; then
    echo "check-deb: $(basename "$deb"): all checks passed"
    exit 0
fi
echo "check-deb: $(basename "$deb"): $failures checks failed"
exit 1
