#!/usr/bin/env bash
# Runs scripts/release-suite.sh inside a root of another Debian release,
# made with debootstrap from the Debian archive this machine's apt already
# uses (its signatures checked against debian-archive-keyring), and kept
# for the next run.
#
# Usage: scripts/release-root.sh [--prepare | --full] [codename]   (default: trixie, Debian 13)
#   --prepare  only makes the root (or checks the one there) and installs the
#              project's packages in it: scripts/test.sh does this in the
#              background at its start, as it mostly waits for the archive
#   --full     runs the whole of scripts/test.sh inside (both sanitizer
#              builds, the fuzzer, the package, and the root of the release
#              this machine runs, made inside that one) rather than the
#              release suite: `--full trixie` on a Debian 12 machine is the
#              test command as a Debian 13 machine runs it.
#              HALVORA_OTHER_RELEASE=none leaves the inner root out.
#
# The root lives in $HALVORA_RELEASE_ROOTS/<codename> (default
# /var/lib/halvora-ci), outside any clone. A root left by an earlier run is
# reused when it is sound: finished, of the right release, and with dpkg's
# database consistent; otherwise it is made afresh. The tree as git sees it
# (tracked files and new ones not ignored; without git, the tree less its
# build folders) is copied to /src inside, so the root's build trees never
# mix with the machine's own. Needs root.
#
# The script runs in a mount and a PID namespace of its own: what it mounts
# (the root onto itself, /proc, /sys, /dev) and every process started inside
# (a sound server a failed test left) go with it when it ends, however it
# ends, with nothing to clean up by hand.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
if [ "${HALVORA_RELEASE_ROOT_INSIDE:-}" != "$$" ]; then
  # unshare ignores SIGTERM while it waits, and a SIGKILL to it kills its
  # child, the namespace's first process (--kill-child), and with it every
  # process in the namespace: so this script, which started it, turns each
  # ending signal into that, and its own death too (--pdeathsig).
  setpriv --pdeathsig KILL unshare --mount --propagation private --pid --fork --kill-child \
    --mount-proc bash -c 'HALVORA_RELEASE_ROOT_INSIDE=$$ exec bash "$0" "$@"' "$0" "$@" 0<&0 &
  namespace=$!
  trap 'kill -KILL "$namespace" 2>/dev/null; exit 1' INT TERM HUP
  wait "$namespace"
  exit $?
fi

mode=suite
case ${1:-} in
  --prepare | --full)
    mode=${1#--}
    shift
    ;;
esac
release=${1:-trixie}
case $release in
  bookworm) version=12 ;;
  trixie) version=13 ;;
  *)
    echo "release-root: unknown release $release" >&2
    exit 2
    ;;
esac
base=${HALVORA_RELEASE_ROOTS:-/var/lib/halvora-ci}
tree=$base/$release
mkdir -p "$base"

started=$(date +%s)
step() { echo "release root $release [$(($(date +%s) - started)) s]: $*"; }

# One run at a time per root.
exec 9>"$base/$release.lock"
flock 9

# rm never crosses into a mount.
remove_tree() { # folder
  rm -rf --one-file-system "$1"
}

is_sound() {
  [ -f "$tree/.halvora-root-made" ] &&
    grep -q "^$version\." "$tree/etc/debian_version" 2>/dev/null &&
    chroot "$tree" /usr/bin/true 2>/dev/null &&
    [ -z "$(chroot "$tree" dpkg --audit 2>&1)" ]
}

# The archive this machine installs from, as apt sees it.
mirror() {
  if [ -n "${HALVORA_DEBIAN_MIRROR:-}" ]; then
    echo "$HALVORA_DEBIAN_MIRROR"
    return
  fi
  local codename
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  apt-cache policy | awk -v suite="$codename/main" '$3 == suite && $2 ~ /^https?:/ { print $2; exit }'
}

if is_sound; then
  step "reusing the root in $tree"
else
  archive=$(mirror)
  if [ -z "$archive" ]; then
    echo "release-root: no Debian archive found in apt's sources (set HALVORA_DEBIAN_MIRROR)" >&2
    exit 1
  fi
  step "making the root in $tree"
  remove_tree "$tree.new"
  remove_tree "$tree"
  debootstrap --variant=minbase "$release" "$tree.new" "$archive" >"$base/$release.debootstrap.log" 2>&1 || {
    tail -30 "$base/$release.debootstrap.log"
    exit 1
  }
  touch "$tree.new/.halvora-root-made"
  mv "$tree.new" "$tree"
fi

# The namespace's first process has no default action for these: exit.
trap 'exit 1' INT TERM HUP

cp -L /etc/resolv.conf "$tree/etc/resolv.conf" 2>/dev/null || true
# What a booted machine has in /run and the sound servers ask for.
bash "$src/scripts/session-folders.sh" "$tree"
# The source afresh, and so every build tree in it: a build left by an
# earlier run could hold objects of a compiler since upgraded.
rm -rf --one-file-system "$tree/src"
mkdir "$tree/src"
if git -C "$src" rev-parse --git-dir >/dev/null 2>&1; then
  (cd "$src" && git ls-files -z --cached --others --exclude-standard) |
    (cd "$src" && tar --null --ignore-failed-read -T - -cf -) | tar -xf - -C "$tree/src"
else # a tree unpacked from an archive, on a machine without git
  tar -C "$src" --exclude='./build*' --exclude='./obj-*' -cf - . | tar -xf - -C "$tree/src"
fi

# The root a mount point of its own: the tests that damage a model file see
# it in a mount namespace of their own (unshare), which needs one.
mount --bind "$tree" "$tree"
mount -t proc proc "$tree/proc"
mount --rbind /sys "$tree/sys"
mount --rbind /dev "$tree/dev"

inside() { # command...
  chroot "$tree" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    TERM="${TERM:-dumb}" ${CI:+CI=$CI} ${HALVORA_SKIP_INSTALL:+HALVORA_SKIP_INSTALL=$HALVORA_SKIP_INSTALL} "$@"
}
case $mode in
  prepare)
    step "installing the project's packages"
    inside bash /src/scripts/install-deps.sh
    ;;
  full)
    step "the whole test script inside"
    inside ${HALVORA_OTHER_RELEASE:+HALVORA_OTHER_RELEASE=$HALVORA_OTHER_RELEASE} bash /src/scripts/test.sh
    ;;
  suite)
    step "the suite inside"
    inside bash /src/scripts/release-suite.sh
    ;;
esac
step "done"
