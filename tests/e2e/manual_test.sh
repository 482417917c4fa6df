#!/usr/bin/env bash
# The manual page: mandoc's lint, groff's warnings, and its DIAGNOSTICS as a reader sees
# them, entry by entry against the messages in the program's sources, and the usage text
# it shows against the one the program prints.
#   manual_test.sh PAGE SOURCE_DIR PROGRAM
# Exits with 77 (skipped) when mandoc or groff is missing, after what could run passed.
set -euo pipefail
page=$1 source_dir=$2 program=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=0
missing=()
fail() {
  echo "FAIL: $*" >&2
  failed=1
}

if command -v mandoc > /dev/null; then
  # An explicit .Os is mandoc's style note only: the page names its version there. The page
  # index of the machine is not the page's own concern.
  MANPATH=$scratch mandoc -Tlint "$page" > "$scratch/lint" 2>&1 || true
  if grep -v -e 'STYLE: operating system explicitly specified' -e 'outdated mandoc.db' \
    "$scratch/lint"; then
    fail "mandoc -Tlint has the notes above"
  fi
else
  missing+=(mandoc)
fi

if command -v groff > /dev/null; then
  for macros in -man -mandoc; do
    groff "$macros" -ww -z "$page" > "$scratch/groff" 2>&1 || fail "groff $macros -ww -z failed"
    if [[ -s $scratch/groff ]]; then
      cat "$scratch/groff" >&2
      fail "groff $macros -ww -z warns"
    fi
  done
else
  missing+=(groff)
fi

# The page is dated the day of the newest release in NEWS, its first "VERSION (YYYY-MM-DD)".
release_day=$(sed -n -E 's/^[0-9][0-9.]* \(([0-9]{4}-[0-9]{2}-[0-9]{2})\)$/\1/p' \
  "$source_dir/NEWS" | head -1)
[[ -n $release_day ]] || fail "NEWS holds no release"
dated=$(sed -n 's/^\.Dd //p' "$page")
[[ $dated == "$(LC_ALL=C date -u -d "$release_day" '+%B %-d, %Y')" ]] ||
  fail "the page is dated \"$dated\", the newest release in NEWS $release_day"

# The options the program compares its first argument with, one a line.
program_options=$(grep -o '== "-[^"]*"' "$source_dir/src/main.cc" | sed 's/^== "\(.*\)"$/\1/' |
  LC_ALL=C sort -u)
[[ -n $program_options ]] || fail "no option found in src/main.cc"
# The options that head an entry of the list in DESCRIPTION of the page as `render` shows
# it: a line of its own at the list's indentation, its text on the lines below, deeper in.
# An entry run into the paragraph before it is no such line, and its options are missing.
check_option_entries() {
  local renderer=$1 listed
  shift
  "$@" "$page" 2> /dev/null | sed 's/.\x08//g' > "$scratch/rendered"
  listed=$(sed -n '/^DESCRIPTION$/,/^[A-Z]/p' "$scratch/rendered" |
    awk '/^      *[^ ]/ && head != "" { print head } { head = /^     -/ ? $0 : "" }' |
    tr ',' '\n' | awk '{ print $1 }' | LC_ALL=C sort -u)
  [[ $listed == "$program_options" ]] ||
    fail "as $renderer renders it, the options' entries are not one for each option the program takes:" \
      "$(diff <(echo "$program_options") <(echo "$listed"))"
}
if command -v mandoc > /dev/null; then
  check_option_entries mandoc mandoc -Tascii -O width=1000
fi
if command -v groff > /dev/null; then
  check_option_entries "groff, which man runs," groff -mandoc -Tascii -P-cbou -rLL=1000n
fi

if [[ " ${missing[*]} " == *" mandoc "* ]]; then
  echo "skipped: ${missing[*]} not installed; the DIAGNOSTICS are rendered by mandoc"
  exit $((failed ? 1 : 77))
fi

# The page in UTF-8, as wide as its longest line, without the overstrikes of bold and
# underline; then its DIAGNOSTICS section alone.
mandoc -Tutf8 -O width=1000 "$page" | sed 's/.\x08//g' > "$scratch/page"
sed -n '/^DIAGNOSTICS$/,/^SEE ALSO$/p' "$scratch/page" > "$scratch/diagnostics"
[[ -s $scratch/diagnostics ]] || fail "the page has no DIAGNOSTICS section"

# The usage text shown there, set off in its display, is the one the program prints.
(exec -a quarmel "$program") > "$scratch/banner" || true
awk '/^     When the command line/ { inside = 1; next }
     inside && /^     [^ ]/ { exit }
     inside { sub(/^           /, ""); print }' "$scratch/diagnostics" |
  sed -e '/./,$!d' -e :a -e '/^\n*$/{$d;N;ba' -e '}' > "$scratch/shown_banner"
sed -e '/./,$!d' -e :a -e '/^\n*$/{$d;N;ba' -e '}' "$scratch/banner" > "$scratch/printed_banner"
diff "$scratch/printed_banner" "$scratch/shown_banner" >&2 ||
  fail "the usage text in DIAGNOSTICS is not the one the program prints"

# Each entry of the DIAGNOSTICS lists is one message the program prints, with a word of the
# page (name, n, reason, ...) where the program puts a value, and each message the program
# prints has its entry. The messages are the texts given to the printing calls in the
# sources: printf, fputs, fprintf, and the perror form, which adds ": reason".
perl -e '
  use strict;
  use warnings;
  binmode STDERR, ":encoding(UTF-8)";
  my ($diagnostics, @sources) = @ARGV;

  # The heads of the lists: at the lists indentation, with the body on the next lines, or
  # on the same line from the body column when the head is short.
  open(my $in, "<:encoding(UTF-8)", $diagnostics) or die "$diagnostics: $!";
  my @lines = <$in>;
  chomp @lines;
  my ($body_column, @entries);
  for my $at (0 .. $#lines - 1) {
    if ($lines[$at] =~ /^     \S/ && $lines[$at + 1] =~ /^( {6,})\S/) {
      $body_column //= length $1;
      (my $head = $lines[$at]) =~ s/^\s+|\s+$//g;
      push @entries, $head;
    }
  }
  die "no list in DIAGNOSTICS\n" unless defined $body_column;
  for my $at (0 .. $#lines - 1) {
    my $line = $lines[$at];
    next unless $line =~ /^     \S/ && $lines[$at + 1] !~ /^ {6,}\S/;
    next unless length $line > $body_column
      && substr($line, $body_column - 2, 2) eq "  " && substr($line, $body_column, 1) ne " ";
    (my $head = substr($line, 5, $body_column - 5)) =~ s/\s+$//;
    push @entries, $head;
  }

  # The messages: a string literal, or literals joined across blanks and <cinttypes> macros,
  # given first to a printing call.
  my $literal = qr/"(?:[^"\\\n]|\\.)*"/;
  my $joined = qr/$literal(?:\s*(?:PRI\w+\s*)?$literal)*/;
  my (@messages, %short_piece_texts, $short_piece_format);
  for my $source (@sources) {
    open(my $file, "<", $source) or die "$source: $!";
    local $/;
    my $code = <$file>;
    # The end texts of a short piece are handed to report_short_piece, as an argument or as
    # a member named end_text.
    while ($code =~ /(\bprintf|\bfputs|\bperror|\breport_system_error|\breport_short_piece\s*\(|\.end_text\s*=|\bfprintf\s*\(\s*\w+\s*,)\s*\(?\s*($joined)/g) {
      my ($call, $code_text) = ($1, $2);
      # The literals contents one after another, a macro of <cinttypes> as a conversion.
      my $text = "";
      while ($code_text =~ /"((?:[^"\\\n]|\\.)*)"|PRI\w+/g) {
        $text .= defined $1 ? $1 : "d";
      }
      $text =~ s/\\(.)/$1 eq "n" ? "\n" : $1 eq "t" ? "\t" : $1/ge;
      if ($call =~ /perror|report_system_error/) {
        push @messages, "$text: %s" if length $text;
      } elsif ($call =~ /report_short_piece|end_text/) {
        $short_piece_texts{$text} = 1;
      } elsif ($text =~ /^%s and bytes_read=/) {
        # report_short_piece prints the text it is given in place of the %s.
        $short_piece_format = $text;
      } else {
        push @messages, $text;
      }
    }
  }
  die "no format of report_short_piece found\n" unless defined $short_piece_format;
  die "no end text of report_short_piece found\n" unless %short_piece_texts;
  for my $text (sort keys %short_piece_texts) {
    (my $message = $short_piece_format) =~ s/%s/$text/;
    push @messages, $message;
  }

  # Not in the lists: the usage text (compared above) and the line of each piece, which the
  # entry of "Splitting ..." describes.
  my $conversion = qr/%[-+ #0]*(?:\d+|\*)?(?:\.(?:\d+|\*))?(?:hh|h|ll|l|z|j|t)?[diouxXsc]/;
  my @patterns;
  for my $message (@messages) {
    next if $message =~ /Usage: / || $message =~ /^%s\t+%/ || $message !~ /[A-Za-z]{2}/;
    (my $shown = $message) =~ s/\s+$//;
    $shown =~ s/\n/ /g;
    my $pattern = join "[A-Za-z]+", map { quotemeta } split /$conversion/, $shown, -1;
    push @patterns, [$shown, qr/^$pattern$/];
  }

  my $wrong = 0;
  for my $entry (@entries) {
    next if grep { $entry =~ $_->[1] } @patterns;
    print STDERR "an entry the program does not print: \"$entry\"\n";
    $wrong = 1;
  }
  for my $pattern (@patterns) {
    next if grep { $_ =~ $pattern->[1] } @entries;
    print STDERR "a message without its entry: \"$pattern->[0]\"\n";
    $wrong = 1;
  }
  printf "%d entries, %d messages\n", scalar @entries, scalar @patterns;
  exit $wrong;
' "$scratch/diagnostics" "$source_dir"/src/*.cc || fail "DIAGNOSTICS and the program's messages differ"

((failed == 0)) || exit 1
if ((${#missing[@]} > 0)); then
  echo "skipped in part: ${missing[*]} not installed"
  exit 77
fi
echo "manual: ok"
