# Sourced by scripts/deps/build.sh: a prefix cached outside the work tree under a key over
# what went into it, built once per machine, one build at a time, in steps that an
# interrupted build need not repeat.
#   RETRIEVAL_CACHE_DIR  cache root (default ~/.cache/image-retrieval)
#   RETRIEVAL_JOBS       parallel compile jobs (default: every core)
cache=${RETRIEVAL_CACHE_DIR:-$HOME/.cache/image-retrieval}
jobs=${RETRIEVAL_JOBS:-$(nproc)}
src_dir=$cache/debian-src

log() { echo "$build_name: $*" >&2; }

# Fails naming the first of the Debian packages given that is not installed.
require_packages() {
  local package
  for package in "$@"; do
    if ! dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null | grep -q '^ii'; then
      log "$package is missing: run ${setup_script:-scripts/setup.sh} first"
      exit 1
    fi
  done
}

# deps_files_text TARGET: every file of scripts/deps that TARGET's build reads (build.sh,
# these helpers, the patches, and of scripts/deps/targets only TARGET's own), for the keys: a
# changed patch is a new build of both targets, an unchanged set finds the old ones. The
# Markdown beside them is read by people only, and leaves the keys alone.
deps_files_text() {
  local dir
  dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  (cd "$dir" && find . -type f ! -name '*.md' \( ! -path './targets/*' -o -path "./targets/$1.sh" \
                                 -o -path "./targets/$1/*" \) -print0 | LC_ALL=C sort -z |
    xargs -0 sh -c 'for f; do echo "== $f"; cat "$f"; done' sh)
}

# key_prefix NAME KEY-TEXT: sets prefix to NAME's prefix under the key over KEY-TEXT.
key_prefix() {
  prefix=$cache/$1-$(printf '%s' "$2" | sha256sum | cut -c1-12)
}

# A complete prefix holds the SHA-256 of every file in it, written when it was finished.
prefix_files() { (cd "$prefix" && find . ! -type d ! -name .manifest -print0 | LC_ALL=C sort -z); }
write_manifest() { prefix_files | (cd "$prefix" && xargs -0 sha256sum) >"$prefix/.manifest"; }

# prefix_is_sound: whether the prefix was completed and is still what was built: every file
# as the manifest has it, none missing, none added. One that is not is built again.
prefix_is_sound() {
  [ -f "$prefix/.complete" ] && [ -f "$prefix/.manifest" ] || return 1
  if (cd "$prefix" && sha256sum -c --quiet --strict .manifest >/dev/null 2>&1) &&
     [ "$(prefix_files | tr '\0' '\n')" = "$(awk '{ print $2 }' "$prefix/.manifest")" ]; then
    return 0
  fi
  log "$prefix is not what was built there (a file changed, went or came): building it again"
  return 1
}

# open_prefix: prints the prefix and ends the script when an earlier build completed it.
# Otherwise takes the prefix's build lock (a developer's and CI's builds may overlap: the
# second one waits, then finds the prefix complete) and returns, with work, logs and steps
# set, for the caller to build into it.
open_prefix() {
  prefix_is_sound && { echo "$prefix"; exit 0; }
  mkdir -p "$cache"
  exec 9>"$prefix.lock"
  flock 9
  prefix_is_sound && { echo "$prefix"; exit 0; }
  # Whatever stands there (an interrupted build's steps apart) is not trusted.
  if [ -f "$prefix/.complete" ]; then rm -rf "$prefix"; fi
  work=$cache/build/$(basename "$prefix")
  logs=$work/logs
  steps=$prefix/.steps
  mkdir -p "$logs" "$steps"
  log "building into $prefix ($jobs jobs; logs in $logs)"
}

# Runs one step with its output in its own log, unless an earlier run finished it. A step
# that failed or was cut off starts again from nothing; the steps before it stay done.
step() {
  local name=$1 rc start ms
  shift
  [ -f "$steps/$name" ] && return 0
  log "$name ..."
  start=$(date +%s%N)
  set +e
  (set -e; "$@") >"$logs/$name.log" 2>&1
  rc=$?
  set -e
  if [ $rc -ne 0 ]; then
    log "$name failed (exit $rc); the end of $logs/$name.log:"
    tail -n 40 "$logs/$name.log" >&2
    exit $rc
  fi
  ms=$(( ($(date +%s%N) - start) / 1000000 ))
  printf '%-14s %4d.%d s\n' "$name" $((ms / 1000)) $((ms % 1000 / 100)) | tee -a "$logs/times.txt" >&2
  touch "$steps/$name"
}

# Marks the prefix complete and prints it.
close_prefix() {
  cp "$logs/times.txt" "$prefix/build-times.txt"
  rm -rf "$work"
  rm -rf "$steps"
  touch "$prefix/.complete"
  write_manifest
  log "done"
  echo "$prefix"
}
