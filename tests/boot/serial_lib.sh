# Host side: judging a boot by its serial output, bootN.txt (one line per
# row the menu draws). fail, the caller's, ends the test with its text.

# Boot N of ${disk:-disk.img} by boot_vm ($vm) with the options given, 512
# MiB and 240 s at most: its serial output in bootN.raw and as lines in
# bootN.txt. A test that boots otherwise defines its own boot after this.
boot() {
    local n=$1
    shift
    if ! "$vm" "${disk:-disk.img}" --memory 512 --timeout 240 --until "" "$@" >"boot$n.raw"; then
        cat "boot$n.raw"
        fail "boot $n did not end"
    fi
    # The firmware's terminal places each row the menu draws with an escape
    # sequence and clears the rest of a row with spaces: every sequence
    # becomes a line break and trailing blanks go, so that each row is a
    # line.
    tr -d '\r' <"boot$n.raw" | sed 's/\x1b\[[0-9;?]*[A-Za-z]/\n/g' | sed 's/ *$//' >"boot$n.txt"
}

# The line TEXT in boot N's output.
expect() {
    grep -qxF -- "$2" "boot$1.txt" || { cat "boot$1.txt"; fail "boot $1: no line '$2'"; }
}
# TEXT somewhere in boot N's output.
expect_in() {
    grep -qF -- "$2" "boot$1.txt" || { cat "boot$1.txt"; fail "boot $1: no '$2'"; }
}
# TEXT nowhere in boot N's output.
expect_none() {
    ! grep -qF -- "$2" "boot$1.txt" || { cat "boot$1.txt"; fail "boot $1: unexpected '$2'"; }
}
# A line of boot N's output that starts with the pattern.
expect_start() {
    grep -q "^$2" "boot$1.txt" || { cat "boot$1.txt"; fail "boot $1: no line starting '$2'"; }
}
# How many lines of boot N's output are TEXT.
count() { grep -cxF -- "$2" "boot$1.txt" || true; }
