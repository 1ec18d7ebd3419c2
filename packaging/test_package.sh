#!/usr/bin/env bash
# packaging/test_package.sh WORK PACKAGES: checks the packages that
# build_packages.sh built into PACKAGES, installing them with dpkg into
# throw-away roots below WORK (dpkg --root, the maintainer scripts run without
# chroot with DPKG_ROOT set).  Checks the package's files against the build's
# install rules (the install manifest cmake writes) and its paths against the
# table its own "vasquill-cli paths" prints, the modes, what its configuration
# adds (system login items; no TLS material: each user's service makes its own), that the signature files verify
# with the packaged vasquill-sign, and that "dpkg --remove" and the
# uninstaller's script leave the same files behind: the users' key stores and
# logs.  A package is made only for a named signer: the development signer's
# says so in its version and description, and a deployment's own trusts
# nothing that the development signer signed.  The package build leaves
# nothing in the tree or beside it.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
usage="usage: test_package.sh WORK PACKAGES"
work=$(realpath -m -- "${1:?$usage}")
packages=$(realpath -m -- "${2:?$usage}")
rm -rf "$work"
mkdir -p "$work"

source "$repo/packaging/checks.sh"

started=$(date +%s)
check "without a signer no package is made" bash -c "'$repo/scripts/package' '$work/unsigned'; [ \$? -eq 2 ] && [ ! -e '$work/unsigned' ]"
deb=$(echo "$packages"/development/vasquill_*.deb)
deployment_deb=$(echo "$packages"/deployment/vasquill_*.deb)
check "the development package was built" test -f "$deb"
check "the deployment package was built" test -f "$deployment_deb"
check "the package build leaves no file in the tree" \
  test -z "$(git -C "$repo" status --porcelain --ignored --untracked-files=all -- debian 'obj-*' | grep '^[?!]')"
check "nor beside it" bash -c "! compgen -G '$(dirname "$repo")/vasquill_*'"
for package in "$deb" "$deployment_deb"; do
  check "$(basename "$package") holds nothing under /Applications, /Library, /Users or /usr/local" \
    test -z "$(dpkg-deb -c "$package" | awk '{ print $6 }' | grep -E '^\./(Applications|Library|Users|usr/local)(/|$)')"
done
check "the development package says so in its version" test "$(dpkg-deb -f "$deb" Version)" = "1.0.0.0+dev"
check "and in its description" sh -c "dpkg-deb -f '$deb' Description | grep -q 'DEVELOPMENT BUILD'"

# What the install rules put down, as cmake's install manifest of the package
# build lists it.
manifest=$(sed 's|^/||' "$repo/build/package/vasquill/obj-$(dpkg-architecture -qDEB_HOST_GNU_TYPE)/install_manifest.txt" |
  sort)
development="$work/development"
dpkg-deb -x "$deb" "$development"
# The packaged table of paths (NAME=PATH); "path NAME" gives one without its
# leading "/".
paths=$("$development/$(grep '/vasquill-cli$' <<<"$manifest")" paths)
path() { sed -n "s|^$1=/||p" <<<"$paths"; }
component="$(path COMPONENT_DIRECTORY)tarven_ukey.dylib"
adapter=$(path ADAPTER)
driver=$(path DRIVER_TEST)

# Every regular file of the package with its mode: the programs 0755, the
# libraries, their signature files and the uninstaller's script 0644.
programs=" $(for name in SERVICE VASQUILL_SERVICE TRELMOSS_SERVICE COMPANION UNINSTALLER CLI SIGN PROVISION; do
  printf '%s ' "$(path $name)"
done)"
expected_files=$(while read -r file; do
  case $programs in *" $file "*) echo "0755 $file" ;; *) echo "0644 $file" ;; esac
done <<<"$manifest" | sort)
# What the table names is what the install rules put down.
for file in $programs "$(path UNINSTALL_SCRIPT)" "$component" "$component.sig" "$adapter" "$adapter.sig" \
            "$driver" "$driver.sig"; do
  check "the install rules put down $file" grep -qxF "$file" <<<"$manifest"
done
# Besides, the package holds its Debian documentation: the copyright, the
# changelog, the lintian overrides and a manual page of each tool.
debian_files=$(sort <<EOF
0644 usr/share/doc/vasquill/changelog.gz
0644 usr/share/doc/vasquill/copyright
0644 usr/share/lintian/overrides/vasquill
$(grep '^usr/bin/' <<<"$manifest" | sed 's|^usr/bin/\(.*\)|0644 usr/share/man/man1/\1.1.gz|')
EOF
)
packaged_files=$(sort <<<"$expected_files"$'\n'"$debian_files")
# What the configuration adds.
configured_files=$(sort <<EOF
0644 etc/xdg/autostart/Vasquill.desktop
0644 etc/xdg/autostart/VasquillService.desktop
0644 etc/xdg/autostart/TrelmossService.desktop
EOF
)

# The package's own listing: regular files, modes and owner.
listed=$(dpkg-deb -c "$deb" | awk '$1 ~ /^-/' | while read -r perms owner size date time path; do
  printf '%s %s %s\n' "$perms" "$owner" "${path#./}"
done | sort)
expected_listing=$(while read -r mode path; do
  case $mode in 0755) perms=-rwxr-xr-x ;; 0644) perms=-rw-r--r-- ;; esac
  printf '%s root/root %s\n' "$perms" "$path"
done <<<"$packaged_files" | sort)
if [ "$listed" = "$expected_listing" ]; then
  echo "ok: the package holds exactly what the install rules put down, and its Debian documentation"
else
  fail "the package's files differ from the install manifest:"$'\n'"$(diff <(echo "$expected_listing") <(echo "$listed"))"
fi
check "no directory but root-owned 0755 ones" \
  test -z "$(dpkg-deb -c "$deb" | awk '$1 ~ /^d/ && ($1 != "drwxr-xr-x" || $2 != "root/root")')"
for script in postinst prerm postrm; do
  check "maintainer script $script" sh -c "dpkg-deb -I '$deb' | grep -q ' \\* *$script '"
done

# new_root DIR: an empty root with a dpkg database.
new_root() {
  mkdir -p "$1/var/lib/dpkg/info" "$1/var/lib/dpkg/updates" "$1/var/lib/dpkg/triggers" "$1/var/log"
  : >"$1/var/lib/dpkg/status"
}
dpkg_in() {  # dpkg_in ROOT ARGS...: dpkg on a throw-away root
  local root=$1
  shift
  dpkg --root="$root" --log=/dev/null --force-script-chrootless --force-depends --force-not-root "$@"
}
# Regular files of a root with their modes, the dpkg database and log left out.
files_of() {
  (cd "$1" && find . \( -path ./var/lib/dpkg -o -path ./var/log \) -prune -o \( -type f -o -type l \) -printf '%m %P\n' |
    sed 's/^\([0-9]\{3\}\) /0\1 /' | sort)
}

installed="$work/installed"
new_root "$installed"
check "dpkg --install into a throw-away root" dpkg_in "$installed" --install "$deb"
check "dpkg counts it installed" test "$(dpkg-query --root="$installed" -W -f='${Status}' vasquill)" = "install ok installed"
present=$(files_of "$installed")
want=$(sort <<<"$packaged_files"$'\n'"$configured_files")
if [ "$present" = "$want" ]; then echo "ok: installed files and modes, configuration included"; else
  fail "the installed files differ:"$'\n'"$(diff <(echo "$want") <(echo "$present"))"
fi

for item in Vasquill=SERVICE VasquillService=VASQUILL_SERVICE TrelmossService=TRELMOSS_SERVICE; do
  name=${item%=*}
  entry=$(printf '%s\n' '[Desktop Entry]' 'Type=Application' "Name=$name" \
    "Exec=\"/$(path "${item#*=}")\"" 'Terminal=false' 'NoDisplay=true' \
    'X-GNOME-Autostart-enabled=true')
  check "system login item $name" test "$(cat "$installed/etc/xdg/autostart/$name.desktop")" = "$entry"
done

# Signatures, checked by the packaged tool with the keys built into it.
sign="$installed/$(path SIGN)"
check "type-0 signature of the component" "$sign" verify --type 0 "$installed/$component"
check "type-1 signature of the adapter at its install name" "$sign" verify --type 1 "$installed/$adapter"
check "type-1 signature of the software UKey driver" "$sign" verify --type 1 "$installed/$driver"
check "the component's signature is not of type 1" bash -c "! '$sign' verify --type 1 '$installed/$component'"
cp "$installed/$driver" "$work/tampered.dylib"
cp "$installed/$driver.sig" "$work/tampered.dylib.sig"
printf 'x' >>"$work/tampered.dylib"
check "a changed driver fails its signature" bash -c "! '$sign' verify --type 1 '$work/tampered.dylib'"

# User data and the user's own login items, as the programs leave them.
home=$(getent passwd "$(id -u)" | cut -d: -f6)
stores=$(path SOFTKEY_STORES) logs=$(path LOG_DIRECTORY)
mkdir -p "$installed/$stores" "$installed/$logs" "$installed$home/.config/autostart"
echo store >"$installed/${stores}SK0001.key"
echo log >"$installed/${logs}log.sh"
echo log >"$installed/${logs}ukey_log.sh"
cp "$installed/etc/xdg/autostart/Vasquill.desktop" "$installed$home/.config/autostart/Vasquill.desktop"
user_data=$(sort <<EOF
0644 ${stores}SK0001.key
0644 ${logs}log.sh
0644 ${logs}ukey_log.sh
EOF
)

# The same installation removed twice: by dpkg, and by the uninstaller's
# script.
uninstalled="$work/uninstalled"
cp -a "$installed" "$uninstalled"
removed="$installed"
check "dpkg --remove" dpkg_in "$removed" --remove vasquill
check "dpkg --purge" dpkg_in "$removed" --purge vasquill
check "dpkg no longer knows the package" test -z "$(dpkg-query --root="$removed" -W -f='${Status}' vasquill 2>/dev/null)"
check "the uninstaller's script" tcsh -f "$uninstalled/$(path UNINSTALL_SCRIPT)" "$uninstalled"
left_by_dpkg=$(files_of "$removed")
left_by_script=$(files_of "$uninstalled")
if [ "$left_by_dpkg" = "$user_data" ]; then echo "ok: dpkg leaves the user data and nothing else"; else
  fail "dpkg left other files than the user data:"$'\n'"$(diff <(echo "$user_data") <(echo "$left_by_dpkg"))"
fi
# The script leaves the package's Debian documentation to dpkg, which still
# counts the package installed.
left_for_dpkg=$(sort <<<"$left_by_dpkg"$'\n'"$debian_files")
if [ "$left_by_script" = "$left_for_dpkg" ]; then
  echo "ok: the uninstaller's script leaves the same files, and the Debian documentation"
else
  fail "the uninstaller's script and dpkg disagree:"$'\n'"$(diff <(echo "$left_for_dpkg") <(echo "$left_by_script"))"
fi

# A deployment's package: its own signer's keys, built into the service and
# the tools and used to sign the adapter and the driver; the development
# signer's signatures no longer verify.
check "the deployment package's version is plain" test "$(dpkg-deb -f "$deployment_deb" Version)" = 1.0.0.0
check "and its description names no development build" \
  sh -c "! dpkg-deb -f '$deployment_deb' Description | grep -q DEVELOPMENT"
deployment="$work/deployment"
dpkg-deb -x "$deployment_deb" "$deployment"
sign="$deployment/$(path SIGN)"
check "deployment: type-0 signature of the component" "$sign" verify --type 0 "$deployment/$component"
check "deployment: type-1 signature of the software UKey driver" "$sign" verify --type 1 "$deployment/$driver"
check "deployment: the development signer's component is refused" \
  bash -c "! '$sign' verify --type 0 '$development/$component'"
check "deployment: the development signer's driver is refused" bash -c "! '$sign' verify --type 1 '$development/$driver'"

echo "package test: $failures failed, $(($(date +%s) - started)) s"
[ "$failures" -eq 0 ]
