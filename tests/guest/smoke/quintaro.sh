# The binary under test runs in the guest.
out=$(quintaro --version 2>&1)
echo "$out"
case $out in
    quintaro*) ;;
    *) die "unexpected version text" ;;
esac
