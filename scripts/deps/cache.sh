# Sourced by scripts/deps/build.sh: a prefix cached outside the work tree under a key over
# what went into it, built once per machine, one build at a time, in steps that an
# interrupted build need not repeat. Sets cache, jobs and src_dir; key_prefix sets prefix,
# open_prefix work, logs and steps; the other functions return or print what their comments say.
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

# deps_files_sums TARGET: "file scripts/deps/PATH SHA256" for every file of scripts/deps that
# TARGET's build reads (build.sh, these helpers, the patches, and of scripts/deps/targets only
# TARGET's own), for the keys: a changed patch is a new build of both targets, an unchanged
# set finds the old ones. The Markdown beside them is read by people only, and leaves the keys
# alone.
deps_files_sums() {
  local dir
  dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  (cd "$dir" && find . -type f ! -name '*.md' \( ! -path './targets/*' -o -path "./targets/$1.sh" \
                                 -o -path "./targets/$1/*" \) -print0 | LC_ALL=C sort -z |
    xargs -0 sha256sum) | awk '{ sub(/^\.\//, "", $2); print "file scripts/deps/" $2, $1 }'
}

# key_prefix NAME KEY-TEXT: sets prefix to NAME's prefix under the key over KEY-TEXT, which is
# what went into the build, one "KIND NAME VALUE..." a line (KIND: source, tarball, package or
# file); the prefix keeps it as key.txt, for people and for explain_missing.
key_prefix() {
  prefix=$cache/$1-$(printf '%s' "$2" | sha256sum | cut -c1-12)
}

# key_differences OLD-KEY-FILE NEW-KEY-FILE: what differs between two keys' texts, one line
# each: a package, source revision or file that changed, came or went. The tarballs of a
# changed revision are that revision's; only one whose hash changed under the same name is
# named.
key_differences() {
  awk '{ k = $1 " " $2; v = $0; sub(/^[^ ]+ [^ ]+ ?/, "", v) }
       FNR == NR { old[k] = v; keys[++n] = k; next }
       { new[k] = v; if (!(k in old)) keys[++n] = k }
       END {
         for (i = 1; i <= n; i++) {
           k = keys[i]; kind = substr(k, 1, index(k, " ") - 1)
           if ((k in old) && (k in new)) {
             if (old[k] == new[k]) continue
             if (kind == "file" || kind == "tarball") print k ": changed"
             else print k ": was " old[k] ", is " new[k]
           } else if (kind == "tarball") continue
           else if (kind == "file") print k ": " ((k in old) ? "gone" : "new")
           else if (k in old) print k ": gone (was " old[k] ")"
           else print k ": new (" new[k] ")"
         }
       }' "$1" "$2"
}

# explain_missing TARGET KEY-TEXT: for a lookup that found no build under KEY-TEXT's key, says
# what differs from the newest complete build of TARGET in the cache that records its key
# (older ones do not), and the command that builds this one; returns 1.
explain_missing() {
  local target=$1 text=$2 newest built
  newest=$(find "$cache" -maxdepth 2 -path "$cache/$target-deps-*/.complete" -printf '%T@ %h\n' \
             2>/dev/null | sort -n | while read -r _ dir; do
             [ ! -f "$dir/key.txt" ] || echo "$dir"; done | tail -n 1)
  if [ "$newest" = "$prefix" ]; then
    log "$prefix is not what was built there (a file changed, went or came)"
  elif [ -n "$newest" ]; then
    built=$(date -u -r "$newest/.complete" '+%Y-%m-%d %H:%M UTC')
    log "none built for this machine; the newest build, $newest (finished $built), differs:"
    key_differences "$newest/key.txt" <(printf '%s\n' "$text") | sed 's/^/  /' >&2
  else
    log "no $target dependencies built in $cache that record what went into them"
  fi
  log "to build it: scripts/deps/build.sh $target"
  return 1
}

# A complete prefix holds the SHA-256 of every file in it, written when it was finished.
prefix_files() { (cd "$prefix" && find . ! -type d ! -name .manifest -print0 | LC_ALL=C sort -z); }
write_manifest() { prefix_files | (cd "$prefix" && xargs -0 sha256sum) >"$prefix/.manifest"; }

# prefix_is_sound: whether the prefix was completed and is still what was built: every file
# as the manifest has it, none missing, none added. One that is not is built again.
prefix_is_sound() {
  [ -f "$prefix/.complete" ] && [ -f "$prefix/.manifest" ] || return 1
  (cd "$prefix" && sha256sum -c --quiet --strict .manifest >/dev/null 2>&1) &&
    [ "$(prefix_files | tr '\0' '\n')" = "$(awk '{ print $2 }' "$prefix/.manifest")" ]
}

# open_prefix KEY-TEXT: prints the prefix and ends the script when an earlier build completed
# it. Otherwise takes the prefix's build lock (a developer's and CI's builds may overlap: the
# second one waits, then finds the prefix complete) and returns, with work, logs and steps
# set and KEY-TEXT in the prefix's key.txt, for the caller to build into it.
open_prefix() {
  prefix_is_sound && { echo "$prefix"; exit 0; }
  mkdir -p "$cache"
  exec 9>"$prefix.lock"
  flock 9
  prefix_is_sound && { echo "$prefix"; exit 0; }
  # Whatever stands there (an interrupted build's steps apart) is not trusted.
  if [ -f "$prefix/.complete" ]; then
    log "$prefix is not what was built there (a file changed, went or came): building it again"
    rm -rf "$prefix"
  fi
  work=$cache/build/$(basename "$prefix")
  logs=$work/logs
  steps=$prefix/.steps
  mkdir -p "$logs" "$steps"
  printf '%s\n' "$1" >"$prefix/key.txt"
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

# key_still_holds TARGET KEY-TEXT PACKAGE...: ends the build, its prefix removed, when a package
# changed while it ran (an upgrade beside it): the prefix would be of both versions and
# recorded as of the first.
key_still_holds() {
  local target=$1 text=$2 changed
  shift 2
  changed=$(key_differences <(grep '^package ' <<<"$text") <(package_lines "$@"))
  [ -z "$changed" ] && return 0
  log "packages changed while it built, so $prefix is not what its key says:"
  sed 's/^/  /' <<<"$changed" >&2
  rm -rf "$prefix" "$work"
  log "to build it again: scripts/deps/build.sh $target"
  exit 1
}

# package_lines PACKAGE...: "package NAME VERSION" for each, as installed now.
package_lines() { dpkg-query -W -f='package ${Package} ${Version}\n' "$@"; }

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
