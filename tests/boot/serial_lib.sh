# Host side: judging a boot by its serial output, bootN.txt (one line per
# row the menu draws). fail, the caller's, ends the test with its text.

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
