# Sourced by ./demo and ./test: installs the Debian packages that are missing.
#
#   install_missing_packages WHO LOG PACKAGE...
#
# Does nothing when every package is installed. Otherwise runs apt-get update
# and apt-get install, as root or through sudo, with their output in LOG.
# Returns 2, after saying which packages and why on standard error, when they
# cannot be installed: neither root nor sudo, or apt-get failed. WHO starts
# every message. On a system without dpkg it says what is needed and goes on.
# A PACKAGE of another architecture is named NAME:ARCH (libc6-dev:arm64);
# that architecture is added to dpkg's (dpkg --add-architecture) before the
# update, when it is missing.

# What the native build and its tests need; the demo needs no more.
# libstb-dev gives make_frames its pictures (--from, --to-png); the program
# never links it, and without it make_frames makes the sample frames alone.
BUILD_PACKAGES=(cmake ninja-build g++ python3 libgtest-dev libstb-dev)
# What the native suite's checks of the released program and packages need
# beyond the build: binutils' readelf, nm and objdump, the chroot and unshare
# of coreutils and util-linux, dpkg-deb, gzip, lintian, groff and mandoc for
# the manual page, python3-debian, whose parser reads the copyright files and
# the .buildinfo as Debian's tools do, strace, which records for the build
# information what tools/release runs and reads, dpkg-dev's dpkg-vendor, and
# diffoscope-minimal, which shows what differs inside two files that should
# be the same.
RELEASE_CHECK_PACKAGES=(binutils coreutils util-linux dpkg gzip lintian groff-base mandoc
  python3-debian strace dpkg-dev diffoscope-minimal)

missing_packages() {
  local package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
      echo "$package"
  done
}

# The architectures named by PACKAGE:ARCH that dpkg does not have yet, one a
# line.
foreign_architectures_missing() {
  local known package architecture
  known=" $(dpkg --print-architecture) $(dpkg --print-foreign-architectures | tr '\n' ' ') "
  for package in "$@"; do
    [[ $package == *:* ]] || continue
    architecture=${package##*:}
    [[ $known == *" $architecture "* ]] && continue
    known+="$architecture "
    echo "$architecture"
  done
}

install_missing_packages() {
  local who=$1 log=$2
  shift 2
  local missing as_root
  if ! command -v dpkg-query >/dev/null; then
    echo "$who: no dpkg-query, so not a Debian system: the packages are not checked;" \
      "this needs $*" >&2
    return 0
  fi
  mapfile -t missing < <(missing_packages "$@")
  ((${#missing[@]})) || return 0
  if ((EUID == 0)); then
    as_root=()
  elif command -v sudo >/dev/null; then
    as_root=(sudo)
  else
    echo "$who: these Debian packages are missing: ${missing[*]}" >&2
    echo "$who: neither root nor sudo, so they cannot be installed here;" \
      "as root: apt-get update && apt-get install ${missing[*]}" >&2
    return 2
  fi
  mkdir -p "$(dirname "$log")"
  echo "packages: installing ${missing[*]} (log: $log)"
  : >"$log"
  local architecture
  for architecture in $(foreign_architectures_missing "${missing[@]}"); do
    echo "packages: adding the architecture $architecture to dpkg's"
    if ! "${as_root[@]}" dpkg --add-architecture "$architecture" >>"$log" 2>&1; then
      echo "$who: dpkg --add-architecture $architecture failed (log: $log)" >&2
      return 2
    fi
  done
  if ! "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q -o DPkg::Lock::Timeout=900 >>"$log" 2>&1 ||
    ! "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
      apt-get install -y -q -o DPkg::Lock::Timeout=900 --no-install-recommends "${missing[@]}" >>"$log" 2>&1; then
    tail -n 20 "$log" | sed 's/^/    /' >&2
    echo "$who: the Debian packages ${missing[*]} could not be installed (log: $log)" >&2
    return 2
  fi
  mapfile -t missing < <(missing_packages "$@")
  if ((${#missing[@]})); then
    echo "$who: still missing after the install: ${missing[*]} (log: $log)" >&2
    return 2
  fi
}
