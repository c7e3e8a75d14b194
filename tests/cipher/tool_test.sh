#!/bin/sh
# tool_test.sh TOOL: round trips a few lines through `TOOL encipher | TOOL decipher`, with the
# default and another key, and checks that an overflowing line is reported with its number.
set -u
tool=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

printf '%s\n' 'HASH-patch 1.14d' 'SIZE-' '' 'RESM-1000' '中文 テキスト ✓' > "$dir/plain"

for key in M7QRTA other; do
  "$tool" encipher --key "$key" < "$dir/plain" > "$dir/cipher" || fail "encipher exit status"
  [ "$(wc -l < "$dir/cipher")" -eq 5 ] || fail "encipher line count"
  grep -q '[^0-9QV]' "$dir/cipher" && fail "cipher text outside 0-9, Q, V"
  "$tool" decipher --key "$key" < "$dir/cipher" > "$dir/back" || fail "decipher exit status"
  cmp -s "$dir/plain" "$dir/back" || fail "round trip with key $key"
done

# The default key is the protocol's; CR LF line ends are accepted.
"$tool" encipher < "$dir/plain" | sed 's/$/\r/' | "$tool" decipher --key M7QRTA > "$dir/back" \
  || fail "default key"
cmp -s "$dir/plain" "$dir/back" || fail "default key round trip"

# Line 2 is 1926 characters: reported, an empty line in its place, exit status 1.
long=$(printf '%1926s' '' | tr ' ' x)
printf 'ok\n%s\nok\n' "$long" | "$tool" encipher > "$dir/out" 2> "$dir/err"
[ $? -ne 0 ] || fail "overflow must fail the run"
grep -q 'line 2' "$dir/err" || fail "overflow not reported with its line number"
[ "$(sed -n 2p "$dir/out")" = "" ] || fail "overflowing line must give an empty line"
[ "$(wc -l < "$dir/out")" -eq 3 ] || fail "lines after the overflow must still be processed"

"$tool" bogus < /dev/null 2> /dev/null && fail "unknown mode accepted"
echo "tool test passed"
