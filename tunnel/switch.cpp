// The live switch's script, and the clearing after a down. dash runs them on Debian: POSIX
// shell only, and awk for reading.
#include "tunnel/switch.h"

namespace qy {

// Two shell programs held as text: the first moves the running quillory interface to a new
// configuration without taking it down, the second clears what remains once that interface is
// gone. The switch reads and checks everything first, then adds addresses, changes keys and peer,
// removes old addresses, moves the firewall rules and sets DNS last. The clearing leaves at once
// while the interface exists. Both work out the name of resolvconf's record with the same loop, so
// a change to it in one must be made in the other, or the clearing would miss the record.
const char* const kSwitchScript = R"QYSWITCH(
set -u
set -f
name=quillory
nl='
'
# One line: what failed, and the first line of what its tool said.
fail() {
  detail=${2:-}
  detail=${detail%%"$nl"*}
  if [ -n "$detail" ]; then printf '%s: %s\n' "$1" "$detail" >&2; else printf '%s\n' "$1" >&2; fi
  exit 1
}
[ $# -eq 1 ] || fail "the tunnel's new configuration was not given"
wg show "$name" public-key >/dev/null 2>&1 || fail "the tunnel is not up"

# Address and DNS of the [Interface] section, read as wg-quick reads them.
lists=$(awk '
  { sub(/#.*/, ""); gsub(/[[:space:]]+/, " ") }
  /^ *\[/ { gsub(/ /, ""); section = tolower($0); next }
  section == "[interface]" && index($0, "=") {
    key = tolower(substr($0, 1, index($0, "=") - 1)); gsub(/ /, "", key)
    value = substr($0, index($0, "=") + 1); gsub(/,/, " ", value)
    if (key == "address") print "a", value
    if (key == "dns") print "d", value
  }' "$1" 2>/dev/null) || fail "the tunnel's new configuration could not be read"
addresses= servers=
while read -r kind values; do
  for v in $values; do
    case $v in *[!0-9A-Fa-f.:/]*) fail "the tunnel's new configuration holds a value that is not an address" ;; esac
    case $kind in a) addresses="$addresses $v" ;; d) servers="$servers $v" ;; esac
  done
done <<LISTS
$lists
LISTS
[ -n "$addresses" ] || fail "the tunnel's new configuration has no address"

# The new keys and peer as wg-quick would hand them to wg, with the listening port and the
# mark that keeps WireGuard's own packets out of the tunnel as they are now: wg syncconf
# resets whatever the text leaves out.
new=$(wg-quick strip "$1" 2>/dev/null) || fail "wg-quick could not read the tunnel's new configuration"
port=$(wg show "$name" listen-port 2>/dev/null) && mark=$(wg show "$name" fwmark 2>/dev/null) &&
  old=$(wg showconf "$name" 2>/dev/null) || fail "WireGuard's running configuration could not be read"

current() { ip -o addr show dev "$name" scope global | awk '{ print $4 }'; }
listed() { for x in $2; do [ "$x" = "$1" ] && return 0; done; return 1; }
family() { case $1 in *:*) echo -6 ;; *) echo -4 ;; esac; }

# wg-quick's rules that drop packets for the interface's addresses arriving elsewhere
# follow the addresses.
firewall() {
  command -v nft >/dev/null 2>&1 || return 0
  for pf in ip ip6; do
    nft list table "$pf" "wg-quick-$name" >/dev/null 2>&1 || continue
    rules="flush chain $pf wg-quick-$name preraw"
    for a in $(current); do
      case $a in *:*) [ "$pf" = ip6 ] ;; *) [ "$pf" = ip ] ;; esac || continue
      rules="$rules${nl}add rule $pf wg-quick-$name preraw"
      rules="$rules iifname != \"$name\" $pf daddr ${a%/*} fib saddr type != local drop"
    done
    err=$(printf '%s\n' "$rules" | nft -f /dev/stdin 2>&1) || return 1
  done
}

before=$(current)
switched=0
# Puts back the addresses, keys and peer that ran before, then fails.
undo() {
  for a in $before; do ip $(family "$a") address replace "$a" dev "$name" >/dev/null 2>&1; done
  for a in $(current); do listed "$a" "$before" || ip address del "$a" dev "$name" >/dev/null 2>&1; done
  [ "$switched" = 0 ] || printf '%s\n' "$old" | wg syncconf "$name" /dev/stdin >/dev/null 2>&1
  firewall >/dev/null 2>&1
  fail "$1" "${2:-}"
}

# The new addresses beside the old ones first: the old ones stay the source of what is sent
# until they go, right after the keys change.
keep=
for v in $addresses; do
  case $v in *:*) full=128 ;; *) full=32 ;; esac
  case $v in */*) ;; *) v=$v/$full ;; esac
  err=$(ip $(family "$v") address replace "$v" dev "$name" 2>&1) ||
    undo "the tunnel's new address could not be set" "$err"
  for a in $(ip -o $(family "$v") addr show dev "$name" to "${v%/*}/$full" | awk '{ print $4 }'); do
    [ "${a#*/}" = "${v#*/}" ] && keep="$keep $a"
  done
done
gone=
for a in $(current); do listed "$a" "$keep" || gone="$gone $a"; done

switched=1
err=$(printf '%s\n[Interface]\nListenPort = %s\nFwMark = %s\n' "$new" "$port" "$mark" |
      wg syncconf "$name" /dev/stdin 2>&1) || undo "WireGuard did not take the tunnel's new keys" "$err"
new=
for a in $gone; do
  err=$(ip address del "$a" dev "$name" 2>&1) || undo "the tunnel's old address could not be removed" "$err"
done
firewall || undo "the tunnel's firewall rules could not follow its address" "$err"

# DNS as wg-quick sets it: the interface's name, behind resolvconf's interface-order prefix.
prefix=
if [ -f /etc/resolvconf/interface-order ]; then
  while read -r entry; do
    case $entry in
      *\*) base=${entry%\*}
           case $base in '' | *[!A-Za-z0-9-]*) ;; *) prefix=$base.; break ;; esac ;;
    esac
  done </etc/resolvconf/interface-order
fi
if [ -n "$servers" ]; then
  err=$(printf 'nameserver %s\n' $servers | resolvconf -a "$prefix$name" -m 0 -x 2>&1) ||
    undo "the tunnel's DNS could not be set" "$err"
else
  resolvconf -d "$prefix$name" -f >/dev/null 2>&1
fi
old=
exit 0
)QYSWITCH";

// Each step passes over what is not there, so it can run again, and it ends with 0 either way. In
// interface-order, the first line that is plain letters, digits or hyphens before a final star
// gives the prefix: "tun*" makes the record tun.quillory, while "tap[0-9]*" is skipped for its
// brackets. nft's "table ip wg-quick-quillory" is turned into a delete of that table. For
// iptables, marked "-A" lines become "-D" between their table's header and COMMIT, and -n keeps
// the restore from flushing everybody else's rules; with no marked line, awk ends with 1 and the
// restore is skipped.
const char* const kClearScript = R"QYCLEAR(
set -u
set -f
name=quillory
ip link show dev "$name" >/dev/null 2>&1 && exit 0

# resolvconf's record, named as wg-quick names it.
prefix=
if [ -f /etc/resolvconf/interface-order ]; then
  while read -r entry; do
    case $entry in
      *\*) base=${entry%\*}
           case $base in '' | *[!A-Za-z0-9-]*) ;; *) prefix=$base.; break ;; esac ;;
    esac
  done </etc/resolvconf/interface-order
fi
if command -v resolvconf >/dev/null 2>&1; then
  resolvconf -d "$prefix$name" -f >/dev/null 2>&1
fi

# The firewall rules, found as wg-quick down finds them.
if command -v nft >/dev/null 2>&1; then
  tables=$(nft list tables 2>/dev/null | awk -v t="wg-quick-$name" '$1 == "table" && $NF == t { print "delete " $0 }')
  [ -z "$tables" ] || printf '%s\n' "$tables" | nft -f /dev/stdin >/dev/null 2>&1
fi
for t in iptables ip6tables; do
  command -v "$t-save" >/dev/null 2>&1 && command -v "$t-restore" >/dev/null 2>&1 || continue
  rules=$("$t-save" 2>/dev/null | awk -v mark="--comment \"wg-quick(8) rule for $name\"" '
    /^\*/ || $0 == "COMMIT" { print; next }
    /^-A / && index($0, mark) { sub(/^-A/, "-D"); print; found = 1 }
    END { exit !found }') || continue
  printf '%s\n' "$rules" | "$t-restore" -n >/dev/null 2>&1
done
exit 0
)QYCLEAR";

}  // namespace qy
