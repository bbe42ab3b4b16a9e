#!/usr/bin/perl
# Checks a QEMU screen dump (PPM) of the graphical menu at 1280 x 800 with
# font scale SCALE (the 80 x 25 cells of 8 x 16 pixels times SCALE,
# centred) and the test's colours: text ffff00, selection bar 0000ff,
# background 102030.
#   screen_check.pl DUMP SCALE picture EXPECTED.ppm center|fill
#       the picture where the mode puts it, within 8 per channel of
#       EXPECTED, wherever no cell's text or bar covers it
#   screen_check.pl DUMP SCALE bar ROW CELLS
#       row ROW's first CELLS cells are the bar with text on it; the rows
#       around it and the cells after it have none of the bar's colour
#   screen_check.pl DUMP SCALE text ROW
#       row ROW (from 0) has a line of text in the text colour
#   screen_check.pl DUMP SCALE plain
#       no picture: the background colour, and text and bars in the cells
use strict;
use warnings;

my ($dump, $scale, $what, @args) = @ARGV;
my ($W, $H, $CW, $CH) = (1280, 800, 8 * $scale, 16 * $scale);
my ($LEFT, $TOP) = (($W - 80 * $CW) / 2, ($H - 25 * $CH) / 2);
my ($TEXT, $BAR, $BACK) = (0xffff00, 0x0000ff, 0x102030);

sub read_ppm {
    my ($path) = @_;
    open(my $f, '<:raw', $path) or die "$path: $!";
    local $/;
    my $data = <$f>;
    $data =~ s/^P6\s+(\d+)\s+(\d+)\s+255\s//s or die "$path: not a PPM";
    return ($1, $2, $data);
}

my ($w, $h, $screen) = read_ppm($dump);
die "$dump: ${w}x$h, expected ${W}x$H\n" unless $w == $W && $h == $H;
sub px { my ($d, $dw, $x, $y) = @_; unpack('N', "\0" . substr($d, ($y * $dw + $x) * 3, 3)) }
sub in_cells { my ($x, $y) = @_; $x >= $LEFT && $x < $W - $LEFT && $y >= $TOP && $y < $H - $TOP }
sub near {
    my ($a, $b) = @_;
    for my $s (0, 8, 16) { return 0 if abs((($a >> $s) & 255) - (($b >> $s) & 255)) > 8 }
    return 1;
}

if ($what eq 'picture') {
    my ($expected, $mode) = @args;
    my ($pw, $ph, $pic) = read_ppm($expected);
    my ($num, $den) = (1, 1);
    if ($mode eq 'fill') { ($num, $den) = $W * $ph >= $H * $pw ? ($W, $pw) : ($H, $ph) }
    my ($ox, $oy) = (int((int($pw * $num / $den) - $W) / 2), int((int($ph * $num / $den) - $H) / 2));
    my ($match, $bad, $covered) = (0, 0, 0);
    for my $y (0 .. $H - 1) {
        for my $x (0 .. $W - 1) {
            my ($sx, $sy) = (int(($x + $ox) * $den / $num), int(($y + $oy) * $den / $num));
            my $inside = $x + $ox >= 0 && $y + $oy >= 0 && $sx < $pw && $sy < $ph;
            my $want = $inside ? px($pic, $pw, $sx, $sy) : $BACK;
            my $got = px($screen, $W, $x, $y);
            if (near($got, $want)) { $match++ }
            elsif (in_cells($x, $y) && ($got == $TEXT || $got == $BAR || $got == $BACK)) { $covered++ }
            else {
                printf "pixel %d,%d: %06x, expected %06x\n", $x, $y, $got, $want if $bad++ < 5;
            }
        }
    }
    print "picture: $match pixels match, $covered under text, $bad wrong\n";
    exit($bad == 0 && $match > 0.8 * $W * $H ? 0 : 1);
} elsif ($what eq 'bar') {
    my ($row, $cells) = @args;
    my ($bar, $text, $other, $stray) = (0, 0, 0, 0);
    for my $y ($TOP + ($row - 1) * $CH .. $TOP + ($row + 2) * $CH - 1) {
        for my $x ($LEFT .. $W - $LEFT - 1) {
            my $got = px($screen, $W, $x, $y);
            my $on_bar = $y >= $TOP + $row * $CH && $y < $TOP + ($row + 1) * $CH &&
                $x < $LEFT + $cells * $CW;
            if (!$on_bar) { $stray++ if $got == $BAR }
            elsif ($got == $BAR) { $bar++ }
            elsif ($got == $BACK) { $text++ }
            else { $other++ }
        }
    }
    my $all = $cells * $CW * $CH;
    print "bar: $bar bar pixels, $text text pixels, $other other, $stray bar pixels outside\n";
    exit($bar > 0.6 * $all && $text > 0.03 * $all && !$other && !$stray ? 0 : 1);
} elsif ($what eq 'text') {
    my ($row) = @args;
    my $text = 0;
    for my $y ($TOP + $row * $CH .. $TOP + ($row + 1) * $CH - 1) {
        for my $x ($LEFT .. $W - $LEFT - 1) { $text++ if px($screen, $W, $x, $y) == $TEXT }
    }
    print "text: $text pixels of text in row $row\n";
    exit($text > 20 * $CW * $CH / 8 ? 0 : 1);
} elsif ($what eq 'plain') {
    my $bad = 0;
    for my $y (0 .. $H - 1) {
        for my $x (0 .. $W - 1) {
            my $got = px($screen, $W, $x, $y);
            next if $got == $BACK || (in_cells($x, $y) && ($got == $TEXT || $got == $BAR));
            printf "pixel %d,%d: %06x\n", $x, $y, $got if $bad++ < 5;
        }
    }
    print "plain: $bad pixels neither background nor text\n";
    exit($bad ? 1 : 0);
}
die "usage: screen_check.pl DUMP SCALE picture|bar|plain ...\n";
