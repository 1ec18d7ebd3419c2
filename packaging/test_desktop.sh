#!/usr/bin/env bash
# packaging/test_desktop.sh WORK SYSTEM PACKAGES: the package as a customer
# meets it.  PACKAGES is where package.build put the packages.
# SYSTEM is a fresh Debian 12 system tree (debootstrap --variant=minbase, with
# Chromium added), made once and reused while its stamp matches.  Each run
# lays a throw-away layer over it (overlayfs, below WORK), installs the
# development package with apt-get, so that its Depends come from the mirror,
# makes an ordinary user, and starts the service as that user's login item
# does (the Exec= line of the package's autostart entry).  That user's
# Chromium, run inside the tree, opens the demo page (served from this
# machine, treated as a public site) and enrols and signs: it reaches the
# service with no certificate flag, through what the service registered.
# The mounts it makes (the layer, /proc, /dev, /dev/pts, /dev/shm, /sys) are
# all undone when it ends; the tree shares this machine's network, so run it
# under the ports lock.
set -euo pipefail
# It runs in a mount and a process namespace of its own (as their first
# process): were it killed before it undoes its mounts and ends the tree's
# processes, they would go with the namespaces all the same.
if [ $$ -ne 1 ]; then
  exec unshare --mount --propagation private --pid --fork --kill-child --mount-proc "$0" "$@"
fi
repo=$(cd "$(dirname "$0")/.." && pwd)
usage="usage: test_desktop.sh WORK SYSTEM PACKAGES"
work=$(realpath -m -- "${1:?$usage}")
system=$(realpath -m -- "${2:?$usage}")
packages=$(realpath -m -- "${3:?$usage}")
mirror=${VASQUILL_DEBIAN_MIRROR:-http://deb.debian.org/debian}
suite=bookworm
user=customer

mounted=()
unmount_all() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount "${mounted[i]}" 2>/dev/null || umount --lazy "${mounted[i]}"
  done
  mounted=()
}
# The processes of the trees this run made: those whose root is a folder
# below WORK or the system tree being made (a login item's detached children
# too), and only they.
tree_processes() {
  local link
  for link in /proc/[0-9]*/root; do
    case $(readlink "$link" 2>/dev/null) in
      "$work"/* | "$system.new") link=${link#/proc/} && echo "${link%/root}" ;;
    esac
  done
}
cleanup() {
  local pid
  for pid in $(tree_processes); do kill -KILL "$pid" 2>/dev/null || true; done
  sleep 0.5
  unmount_all
}
trap cleanup EXIT
trap 'exit 130' INT TERM
bind() {  # bind SOURCE TARGET: a mount undone at the end
  mount --bind "$1" "$2"
  mounted+=("$2")
}
# mount_system ROOT: what programs in the tree expect of a running system.
mount_system() {
  local root=$1
  mount -t proc proc "$root/proc"
  mounted+=("$root/proc")
  bind /sys "$root/sys"
  bind /dev "$root/dev"
  bind /dev/pts "$root/dev/pts"
  bind /dev/shm "$root/dev/shm"
}
in_tree() {  # in_tree ROOT COMMAND...: as root inside the tree
  local root=$1
  shift
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive LANG=C.UTF-8 "$@"
}

source "$repo/packaging/checks.sh"
started=$(date +%s)
# Folders still mounted from a run that could not clean up are not removed.
if findmnt --list --noheadings --output TARGET | grep -q -e "^$work/" -e "^$system.new/"; then
  echo "test_desktop.sh: something is still mounted below $work or $system.new; unmount it first" >&2
  exit 1
fi

# The system tree: Debian's minimal base, its updates and security suites,
# and Chromium.  No service starts while packages are installed into it.
description="$suite $mirror minbase chromium"
stamp="$system.stamp"
if [ "$(cat "$stamp" 2>/dev/null)" != "$description" ]; then
  rm -rf --one-file-system "$system" "$system.new" "$stamp"
  debootstrap --variant=minbase "$suite" "$system.new" "$mirror" >"$system.log" 2>&1 ||
    { tail -n 20 "$system.log" >&2; exit 1; }
  security=$(dirname "$mirror")/debian-security
  printf 'deb %s %s main\n' "$mirror" "$suite" "$mirror" "$suite-updates" >"$system.new/etc/apt/sources.list"
  printf 'deb %s %s-security main\n' "$security" "$suite" >>"$system.new/etc/apt/sources.list"
  printf '#!/bin/sh\nexit 101\n' >"$system.new/usr/sbin/policy-rc.d"
  chmod 0755 "$system.new/usr/sbin/policy-rc.d"
  cp /etc/resolv.conf "$system.new/etc/resolv.conf"
  mount_system "$system.new"
  in_tree "$system.new" apt-get update -qq >>"$system.log"
  in_tree "$system.new" apt-get install -y -qq --no-install-recommends chromium >>"$system.log" 2>&1 ||
    { tail -n 20 "$system.log" >&2; exit 1; }
  in_tree "$system.new" apt-get clean
  unmount_all
  mv "$system.new" "$system"
  echo "$description" >"$stamp"
  echo "system tree made in $(($(date +%s) - started)) s"
fi

# A throw-away layer over the tree: what this run installs and does goes
# there.
rm -rf --one-file-system "$work"
root="$work/root"
mkdir -p "$work/layer/upper" "$work/layer/work" "$root" "$system.apt-archives/partial"
mount -t overlay overlay -o "lowerdir=$system,upperdir=$work/layer/upper,workdir=$work/layer/work" "$root"
mounted+=("$root")
mount_system "$root"
# Packages downloaded once serve later runs.
bind "$system.apt-archives" "$root/var/cache/apt/archives"
cp /etc/resolv.conf "$root/etc/resolv.conf"

deb=$(echo "$packages"/development/*.deb)
cp "$deb" "$root/tmp/"
in_tree "$root" apt-get update -qq >"$work/apt.log" 2>&1 || true
if in_tree "$root" apt-get install -y -qq --no-install-recommends "/tmp/$(basename "$deb")" >>"$work/apt.log" 2>&1; then
  echo "ok: apt-get installs the package with its dependencies from $mirror"
else
  tail -n 20 "$work/apt.log" >&2
  fail "apt-get install of the package"
  exit 1
fi
check "the package is installed" test "$(in_tree "$root" dpkg-query -W -f='${Status}' vasquill)" = "install ok installed"

# The customer: an ordinary user of the tree, and the environment of their
# desktop session.
in_tree "$root" useradd --create-home --user-group --shell /bin/bash "$user"
uid=$(in_tree "$root" id -u "$user")
gid=$(in_tree "$root" id -g "$user")
home=/home/$user
install -d -m 0700 -o "$uid" -g "$gid" "$root/run/user/$uid"
session=(HOME="$home" USER="$user" LOGNAME="$user" SHELL=/bin/bash PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8
  XDG_RUNTIME_DIR="/run/user/$uid" XDG_DATA_DIRS=/usr/local/share:/usr/share XDG_CONFIG_DIRS=/etc/xdg)
as_customer() {  # as_customer COMMAND...: in the tree, as the customer, in their session's environment
  chroot --userspec="$uid:$gid" --groups="$gid" "$root" /usr/bin/env -i "${session[@]}" "$@"
}
# The software UKey's PIN, which a customer types into its window.
printf '#!/bin/sh\necho 123456\n' >"$root/usr/local/bin/softkey-pin"
chmod 0755 "$root/usr/local/bin/softkey-pin"

# The service, started as the login item of the package starts it.
exec_line=$(sed -n 's/^Exec=//p' "$root/etc/xdg/autostart/Vasquill.desktop")
mapfile -t login_item < <(xargs printf '%s\n' <<<"$exec_line")
as_customer VASQUILL_SOFTKEY_ASKPASS=/usr/local/bin/softkey-pin "${login_item[@]}" >"$work/service.log" 2>&1 &
service=$!
# It prints its port between bind and listen.
listens() { [ -n "$port" ] && (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }
port=
for _ in $(seq 150); do
  port=$(sed -n 's/.*建立端口成功:\([0-9]*\).*/\1/p' "$work/service.log" | head -n 1)
  if listens || ! kill -0 "$service" 2>/dev/null; then break; fi
  sleep 0.2
done
if ! listens; then
  cat "$work/service.log" >&2
  fail "the login item's service listens"
  exit 1
fi
echo "ok: the login item's service listens on 127.0.0.1:$port"
service_pid=$(for pid in $(tree_processes); do if [ "$(cat "/proc/$pid/comm")" = Vasquill ]; then echo "$pid"; fi; done)
check "the service runs as the customer" test "$(stat -c %u "/proc/$service_pid")" = "$uid"

# The customer's Chromium: the tree's, run as the customer; Playwright on
# this machine drives it through the pipe it opens (--remote-debugging-pipe,
# file descriptors 3 and 4, which chroot and env pass on).  Its profile is
# named by its path on this machine, and given to Chromium as the tree sees
# it.
profile="$root$home/.config/chromium"
install -d -m 0700 -o "$uid" -g "$gid" "$root$home/.config" "$profile"
chromium="$work/chromium-as-customer"
{
  echo '#!/usr/bin/env bash'
  printf 'root=%q\n' "$root"
  echo 'exec chroot' "--userspec=$uid:$gid --groups=$gid" '"$root" /usr/bin/env -i' "$(printf '%q ' "${session[@]}")" \
    '/usr/bin/chromium "${@/#--user-data-dir=$root\//--user-data-dir=/}"'
} >"$chromium"
chmod 0755 "$chromium"
serial=DESKTOP01
if (cd "$repo/web" && VASQUILL_TEST_ARTIFACTS="$work/artifacts" node --test-reporter=spec \
      test/browser/installed-chromium.mjs "$chromium" "$profile" "$port" "$serial"); then
  echo "ok: the customer's Chromium enrols and signs on the demo page"
else
  fail "the customer's Chromium enrols and signs on the demo page; the service's output:"$'\n'"$(tail -n 20 "$work/service.log")"
fi
stores=$(as_customer vasquill-cli paths | sed -n 's/^SOFTKEY_STORES=//p')
check "the virtual key's store is the customer's" test "$(stat -c %u "$root$stores$serial.key")" = "$uid"

# Nothing of the run stays on this machine: its processes end and its mounts go.
cleanup
check "no mount of the run is left" sh -c "! findmnt --list --noheadings --output TARGET | grep -q '^$work/'"

echo "desktop test: $failures failed, $(($(date +%s) - started)) s"
[ "$failures" -eq 0 ]
