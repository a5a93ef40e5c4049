# Sourced by the setup scripts: install_pinned NAME[=UPSTREAM]... makes sure that each package
# is installed, at the upstream version given where the build's result depends on it. Any
# Debian revision of that upstream version will do: the one the machine has, or else the
# newest the archive serves, so that a security update installed or published since the pin
# was written is taken, never fought. Nothing is downgraded.

# upstream_of VERSION: [epoch:]upstream, without the Debian revision.
upstream_of() {
  case $1 in
    *-*) echo "${1%-*}" ;;
    *) echo "$1" ;;
  esac
}

# pick_version NAME UPSTREAM INSTALLED AVAILABLE...: prints the version to install of NAME,
# or nothing when INSTALLED (empty: none) will do. Fails with one line when the archive has
# no revision of UPSTREAM (empty: any version) or when taking one would be a downgrade.
pick_version() {
  local name=$1 upstream=$2 installed=$3 best="" version
  shift 3
  if [ -n "$installed" ] && { [ -z "$upstream" ] || [ "$(upstream_of "$installed")" = "$upstream" ]; }; then
    return 0
  fi
  for version in "$@"; do
    [ -z "$upstream" ] || [ "$(upstream_of "$version")" = "$upstream" ] || continue
    if [ -z "$best" ] || dpkg --compare-versions "$version" gt "$best"; then best=$version; fi
  done
  if [ -z "$best" ]; then
    echo "$name: the archive has no revision of version ${upstream:-any} (it has: ${*:-none})" >&2
    return 1
  fi
  if [ -n "$installed" ] && dpkg --compare-versions "$best" lt "$installed"; then
    echo "$name: $installed is installed, newer than the build's $upstream: not downgrading it" >&2
    return 1
  fi
  echo "$best"
}

installed_version() { # NAME -> its installed version, or nothing
  dpkg-query -W -f='${db:Status-Abbrev} ${Version}' "$1" 2>/dev/null | sed -n 's/^ii  *//p'
}

archive_versions() { # NAME -> the versions the archive serves, one a line
  apt-cache madison "$1" 2>/dev/null | awk -F'|' '{ gsub(/ /, "", $2); print $2 }'
}

# as_root COMMAND...: COMMAND as root (through sudo for another user).
as_root() {
  if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi
}

# install_pinned NAME[=UPSTREAM]...: installs, from Debian's archive, what is missing (see
# above) and prints the versions it installed.
install_pinned() {
  local pinned name upstream version missing=() wanted=() versions
  for pinned in "$@"; do
    name=${pinned%%=*} upstream=${pinned#"${pinned%%=*}"}
    pick_version "$name" "${upstream#=}" "$(installed_version "$name")" >/dev/null 2>&1 ||
      missing+=("$pinned")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  as_root apt-get update -qq
  for pinned in "${missing[@]}"; do
    name=${pinned%%=*} upstream=${pinned#"${pinned%%=*}"}
    mapfile -t versions < <(archive_versions "$name")
    version=$(pick_version "$name" "${upstream#=}" "$(installed_version "$name")" "${versions[@]}")
    wanted+=("$name=$version")
  done
  echo "Installing: ${wanted[*]}"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${wanted[@]}" >/dev/null
  for pinned in "${wanted[@]}"; do
    echo "Installed: ${pinned%%=*} $(installed_version "${pinned%%=*}")"
  done
}
