#!/usr/bin/env bash
# Builds the Debian package from this tree, checks it with lintian, installs
# it with apt (so its dependencies resolve), runs the installed speech
# process's probe and one dictation of a real recording against a private
# sound server, then purges it. The machine is left as it was, on failure
# too: the package and anything apt brought in for it are removed again.
#
# Usage: scripts/package-test.sh [--build-only DIR | --built DIR] [build tree holding halvora_guide_tests]
#   --build-only DIR  builds, lints and checks the package in DIR (made
#                     here) and stops: it installs nothing, so it may run
#                     beside the tests
#   --built DIR       goes on from there with the package built in DIR:
#                     installs, uses and purges it, then removes DIR
# Needs root and the packages of scripts/install-deps.sh. It takes the
# real-audio lock (/tmp/halvora-audio.lock) itself, for its dictation only.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
phase=all
case ${1:-} in
  --build-only | --built)
    [ "$1" = --build-only ] && phase=build || phase=use
    work=$(realpath -m "${2:?$1 needs a folder}")
    shift 2
    ;;
esac
tests_tree=$(cd "$root" && realpath -m "${1:-build-asan}")
package=halvora-speech
helper=/usr/libexec/halvora/halvora-speech
apt_options=(-y -qq -o DPkg::Lock::Timeout=300)
export DEBIAN_FRONTEND=noninteractive

case $phase in
  all) work=$(mktemp -d /tmp/halvora-package.XXXXXX) ;;
  build) mkdir "$work" ;;
esac
installed_packages() {
  dpkg-query -W -f='${binary:Package} ${Version} ${db:Status-Abbrev}\n' | sort
}

# Removes the package and whatever apt installed along with it, then checks
# that the set of installed packages is the one found at the start.
restore() {
  local status=$?
  set +e
  if dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null | grep -q '^.[^n]'; then
    apt-get purge "${apt_options[@]}" "$package" >/dev/null
  fi
  installed_packages >"$work/after"
  local added
  added=$(comm -13 <(cut -d' ' -f1 "$work/before") <(cut -d' ' -f1 "$work/after"))
  if [ -n "$added" ]; then
    # shellcheck disable=SC2086
    apt-get purge "${apt_options[@]}" $added >/dev/null
    installed_packages >"$work/after"
  fi
  if ! cmp -s "$work/before" "$work/after"; then
    echo "package test: the installed packages differ from before:"
    diff "$work/before" "$work/after"
    [ "$status" != 0 ] || status=1
  fi
  if [ "$helper_dir_existed" = 0 ] && [ -e "$(dirname "$helper")" ]; then
    echo "package test: $(dirname "$helper") is left behind"
    [ "$status" != 0 ] || status=1
  fi
  rm -rf "$work"
  exit "$status"
}
trap 'exit 1' INT TERM HUP

started=$(date +%s)
step() { echo "package test [$(($(date +%s) - started)) s]: $*"; }

# The tree as git sees it (tracked files and new ones not ignored), without
# build trees: dpkg-buildpackage works inside it and writes beside it.
build_and_check() {
  local deb changes lintian_status tag depends needed multiarch packaged built flags
  step "building the package"
  mkdir "$work/src"
  if git -C "$root" rev-parse --git-dir >/dev/null 2>&1; then
    (cd "$root" && git ls-files -z --cached --others --exclude-standard) |
      (cd "$root" && tar --null --ignore-failed-read -T - -cf -) | tar -xf - -C "$work/src"
  else
    tar -C "$root" --exclude='./build*' --exclude='./obj-*' -cf - . | tar -xf - -C "$work/src"
  fi
  (cd "$work/src" && nice -n 10 dpkg-buildpackage -b -us -uc -j2 >"$work/build.log" 2>&1) || {
    tail -60 "$work/build.log"
    exit 1
  }
  deb=$(ls "$work"/${package}_*.deb)
  changes=$(ls "$work"/${package}_*.changes)

  step "lintian"
  # Errors fail the package; each warning must be listed, with its reason, in
  # the guide for packagers. Everything down to pedantic is shown.
  lintian_status=0
  lintian --fail-on error --display-level '>=pedantic' --display-experimental "$changes" \
    >"$work/lintian.txt" 2>&1 ||
    lintian_status=$?
  grep -v 'running with root privileges is not recommended' "$work/lintian.txt" || true
  if [ "$lintian_status" != 0 ]; then
    echo "package test: lintian failed (status $lintian_status)"
    exit 1
  fi
  for tag in $(awk '$1 == "W:" { print $3 }' "$work/lintian.txt" | sort -u); do
    if ! grep -q -- "$tag" "$root/docs/packaging.md"; then
      echo "package test: lintian warns of $tag, which docs/packaging.md does not list"
      exit 1
    fi
  done

  step "checking dependencies and the embedded properties"
  depends=$(dpkg-deb -f "$deb" Depends)
  echo "Depends: $depends"
  # Computed from the executable's linked libraries, and stated by hand for what
  # it opens at run time.
  for needed in libpulse0 libsoxr0 libuuid1 libpocketsphinx3 pocketsphinx-en-us; do
    if ! grep -Eq "(^|, )$needed( |,|$)" <<<"$depends"; then
      echo "package test: the package does not depend on $needed"
      exit 1
    fi
  done
  # The hand-stated ones name the packages that really hold what is opened.
  multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
  owner_of() { dpkg-query -S "$1" 2>/dev/null | head -1 | cut -d: -f1; }
  [ "$(owner_of "/usr/lib/$multiarch/libpocketsphinx.so.3")" = libpocketsphinx3 ] || {
    echo "package test: libpocketsphinx.so.3 is not in libpocketsphinx3"
    exit 1
  }
  [ "$(owner_of /usr/share/pocketsphinx/model/en-us)" = pocketsphinx-en-us ] || {
    echo "package test: the en-us model is not in pocketsphinx-en-us"
    exit 1
  }
  # The packaged (stripped) executable carries the properties byte for byte as
  # built, in an allocated read-only section.
  mkdir "$work/contents"
  dpkg-deb -x "$deb" "$work/contents"
  packaged="$work/contents$helper"
  built=$(ls "$work"/src/obj-*/halvora-speech)
  objcopy -O binary --only-section=.info_plist "$packaged" "$work/plist.packaged"
  objcopy -O binary --only-section=.info_plist "$built" "$work/plist.built"
  if [ ! -s "$work/plist.built" ] || ! cmp -s "$work/plist.built" "$work/plist.packaged"; then
    echo "package test: the packaged executable lost its embedded properties"
    exit 1
  fi
  grep -q '<key>CFBundleName</key>' "$work/plist.packaged"
  flags=$(objdump -h "$packaged" | grep -A1 ' \.info_plist ' | tail -1)
  if ! grep -q ALLOC <<<"$flags" || ! grep -q READONLY <<<"$flags"; then
    echo "package test: .info_plist is not an allocated read-only section: $flags"
    exit 1
  fi
}

if [ "$phase" != use ]; then
  [ "$phase" = build ] || trap 'rm -rf "$work"' EXIT
  build_and_check
  [ "$phase" = all ] || exit 0
fi
deb=$(ls "$work"/${package}_*.deb)

# Nothing is installed before this point.
installed_packages >"$work/before"
helper_dir_existed=$([ -e "$(dirname "$helper")" ] && echo 1 || echo 0)
trap restore EXIT

step "installing with apt"
apt-get install "${apt_options[@]}" "$deb" >"$work/apt.log" 2>&1 || {
  cat "$work/apt.log"
  exit 1
}
[ -x "$helper" ]
ls /usr/share/doc/$package/host-guide.md* /usr/share/doc/$package/packaging.md* >/dev/null
line=$("$helper" --verify-lifecycle 2>"$work/stderr")
[ "$line" = '{"verifiedTaskLifecycle":true}' ] && [ ! -s "$work/stderr" ] || {
  echo "package test: the installed self-check wrote '$line'"
  exit 1
}

step "the installed probe and a dictation, against the guide's samples"
guide_tests="$tests_tree/tests/halvora_guide_tests"
cmake --build "$tests_tree" --target halvora_guide_tests >/dev/null
# Real audio: one such suite at a time on a shared machine.
HALVORA_SPEECH_EXECUTABLE=$helper flock /tmp/halvora-audio.lock "$guide_tests" \
  --gtest_filter='HostGuide/GuideSampleTest.AgreesWithTheProcess/probe:HostGuide/GuideSampleTest.AgreesWithTheProcess/dictation:HostGuideExample.*' \
  --gtest_brief=1

step "a library's own exit under a memory limit, on the installed (plain) build"
# The sanitizer trees cannot run this case: their shadow memory does not fit
# under the limit.
process_tests="$tests_tree/tests/halvora_process_tests"
cmake --build "$tests_tree" --target halvora_process_tests >/dev/null
output=$(HALVORA_SPEECH_EXECUTABLE=$helper flock /tmp/halvora-audio.lock "$process_tests" \
  --gtest_filter='LibraryExitTest.*' 2>&1) || {
  echo "$output"
  exit 1
}
grep -E '^\[ +(OK|SKIPPED|FAILED) +\]' <<<"$output"
# The memory limit is what this run is for. The damaged model may skip, with
# its reason, where no private mount namespace can be made.
if grep -q '^\[ *SKIPPED *\] LibraryExitTest.AllocationFailsUnderAMemoryLimit' <<<"$output"; then
  echo "package test: the memory-limit case was skipped on the installed executable"
  exit 1
fi
grep -B1 '^\[ *SKIPPED *\]' <<<"$output" | grep -v '^\[' || true

step "purging"
apt-get purge "${apt_options[@]}" "$package" >/dev/null
[ ! -e "$helper" ]
step "done"
