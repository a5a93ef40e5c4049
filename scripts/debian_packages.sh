# Sourced by the setup scripts: install_pinned NAME=VERSION... installs, from Debian's archive,
# those of the packages that are not installed at exactly that version.
install_pinned() {
  local pinned name version installed missing=()
  for pinned in "$@"; do
    name=${pinned%%=*} version=${pinned#*=}
    installed=$(dpkg-query -W -f='${db:Status-Abbrev} ${Version}' "$name" 2>/dev/null || true)
    [ "$installed" = "ii  $version" ] || missing+=("$pinned")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  echo "Installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" = 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
}
