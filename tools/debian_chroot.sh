#!/usr/bin/env bash
# A Debian chroot under build/, made once with debootstrap (a minute or two),
# then reused:
#   sid        CPython 3.14 and 3.15 with their headers, g++, CMake: the
#              interpreters that this machine's own system lacks;
#   bullseye   glibc 2.31 and its CPython 3.9: a system from before glibc 2.34
#              moved libdl, libpthread and librt into the C library, to load
#              the wheels' libraries on.
#   bash tools/debian_chroot.sh RELEASE                  makes it if need be
#   bash tools/debian_chroot.sh RELEASE run COMMAND...   runs COMMAND in it, as
#                                   root, from this repository, mounted at /src
# The repository is bind-mounted, so what a command builds under build/ or
# dist/ is left in this tree. /proc and the repository are mounted for the
# command's time and unmounted when it ends, by a signal too; only a run killed
# outright leaves them, until the next run (meanwhile, rm -rf build/ would reach
# through build/*-chroot/src into this tree: unmount first).
set -euo pipefail
cd "$(dirname "$0")/.."
release=${1:-}
case $release in
  sid) packages=python3.14,python3.14-dev,python3.14-venv,python3.15,python3.15-dev,python3.15-venv,g++,cmake,make,git,ca-certificates ;;
  bullseye) packages=python3 ;;
  *) echo "usage: bash tools/debian_chroot.sh sid|bullseye [run COMMAND...]" >&2; exit 2 ;;
esac
shift
root=$PWD/build/$release-chroot

# Unmounts whatever is mounted below a folder, deepest first; fails if any stays.
unmount_under() {
  local point
  while read -r point; do
    umount "$point" 2>/dev/null || umount -l "$point"
  done < <(awk -v root="$1/" 'index($2, root) == 1 {print $2}' /proc/mounts | sort -r)
  ! awk -v root="$1/" 'index($2, root) == 1 {found = 1} END {exit !found}' /proc/mounts
}

make_chroot() {
  [[ -e $root/.complete ]] && return 0
  if ! command -v debootstrap >/dev/null; then
    echo "=== installing debootstrap"
    { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap; } >/dev/null
  fi
  echo "=== making a Debian $release chroot in $root"
  local start=$SECONDS
  # What an interrupted run left: never delete through a mount.
  unmount_under "$root"
  rm -rf --one-file-system "$root"
  mkdir -p "$root"
  debootstrap --variant=minbase --include="$packages" "$release" "$root" >"$root.log" 2>&1 ||
    { tail -n 30 "$root.log"; echo "debootstrap failed: $root.log"; return 1; }
  # A Release file may be past its Valid-Until date on the archive served here.
  echo 'Acquire::Check-Valid-Until "false";' >"$root/etc/apt/apt.conf.d/99no-valid-until"
  mkdir -p "$root/src"
  touch "$root/.complete"
  echo "    made in $((SECONDS - start)) s"
}

# This machine's certificate authorities, which the package registry's certificate
# may need; copied at each run, as the machine's own may change.
copy_certificates() {
  local bundle
  for bundle in /etc/ssl/certs/ca-certificates.crt "${PIP_CERT:-}" "${SSL_CERT_FILE:-}"; do
    if [[ -n $bundle && -f $bundle ]]; then
      mkdir -p "$root/$(dirname "$bundle")"
      cp -f "$bundle" "$root/$bundle"
    fi
  done
  cp -f /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
}

mounted=()
unmount_all() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}" 2>/dev/null || true
  done
  mounted=()
}

run_in_chroot() {
  trap unmount_all EXIT
  # Mounts that a killed run left behind go first. debootstrap made the device
  # nodes, so /dev is the chroot's own.
  unmount_under "$root"
  mount -t proc proc "$root/proc" && mounted+=("$root/proc")
  mount --bind "$PWD" "$root/src" && mounted+=("$root/src")
  copy_certificates
  # The chroot has no pyenv: tools/interpreter.sh finds python3.1X on PATH. The
  # command runs in a process group of its own, in the background, so that a
  # signal to this script ends it and then the mounts at once.
  setsid chroot "$root" /usr/bin/env -u PYENV_ROOT -u VIRTUAL_ENV -u PIP_FIND_LINKS \
    PATH=/usr/local/bin:/usr/bin:/bin HOME=/root \
    bash -c 'cd /src && "$@"' bash "$@" &
  child=$!
  trap 'kill -TERM -- "-$child" 2>/dev/null; wait "$child"; exit 130' INT TERM
  local status=0
  wait "$child" || status=$?
  trap - INT TERM
  unmount_all
  return $status
}

make_chroot
if [[ ${1:-} == run ]]; then
  shift
  run_in_chroot "$@"
fi
