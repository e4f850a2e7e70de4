#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Safe to run again:
# when everything is present it only checks and returns.
#
# fdk-aac (libfdk-aac-dev) is in Debian's non-free component. When apt has no
# install candidate for it, the script adds that component in a sources file
# of its own, for the mirror, keyring and suites of the machine's existing
# Debian source entry, and takes the file away again when apt cannot use it.
# The machine's own sources files are not changed.
#
#   setup.sh
#       install what is missing
#   setup.sh --non-free-source APT_DIR CODENAME POLICY_FILE
#       change nothing; print the sources file the script would add, given
#       the apt directory (holding sources.list and sources.list.d/), the
#       Debian code name and the output of `apt-cache policy libfdk-aac-dev`.
#       Prints nothing when that output shows an install candidate; exits 1,
#       with the reason on standard error, when no file can be derived.
#
# SETUP_APT_DIR names another apt directory than /etc/apt (for the script's
# own test).
set -euo pipefail

packages=(
  g++ cmake make pkg-config
  googletest libgtest-dev libgmock-dev
  libsqlite3-dev sqlite3
  nlohmann-json3-dev
  libfdk-aac-dev
  libprotobuf-dev protobuf-compiler libgrpc++-dev protobuf-compiler-grpc
  libcurl4-openssl-dev libcpp-httplib-dev
  iproute2 util-linux git
)

# The sources file this script adds, by its name in sources.list.d/.
own_name=pelorn-non-free.sources
# Field separator of the entry lists below.
sep=$'\037'

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# has_candidate POLICY_FILE: whether `apt-cache policy` output names an
# install candidate.
has_candidate() {
  local candidate
  candidate=$(sed -n 's/^[[:space:]]*Candidate:[[:space:]]*//p' "$1" | head -n 1)
  [ -n "$candidate" ] && [ "$candidate" != "(none)" ]
}

# source_entries APT_DIR: one line per (URI, suite) of every enabled "deb"
# entry, in the order apt reads them (sources.list, then sources.list.d/ in
# name order), with the fields file, URI, suite, components, Signed-By and
# Trusted separated by \037. A multi-line Signed-By (an embedded
# key) keeps its continuation lines, joined by \001. Both the one-line form
# (sources.list, sources.list.d/*.list) and the deb822 form
# (sources.list.d/*.sources) are read; this script's own file is left out.
source_entries() {
  local dir=$1 f
  local files=()
  [ -f "$dir/sources.list" ] && files+=("$dir/sources.list")
  for f in "$dir"/sources.list.d/*; do
    case $(basename "$f") in
      "$own_name") ;;
      *.list | *.sources) [ -f "$f" ] && files+=("$f") ;;
    esac
  done
  for f in "${files[@]}"; do
    case $f in
      *.sources) deb822_entries "$f" ;;
      *) one_line_entries "$f" ;;
    esac
  done
}

one_line_entries() {
  awk -v file="$1" -v SEP="$sep" '
    /^[ \t]*(#|$)/ { next }
    {
      s = $0
      sub(/^[ \t]+/, "", s)
      if (s !~ /^deb[ \t]/) next
      s = substr(s, 4)
      sub(/^[ \t]+/, "", s)
      signed = ""; trusted = ""
      if (substr(s, 1, 1) == "[") {
        e = index(s, "]")
        if (e == 0) next
        n = split(substr(s, 2, e - 2), o, /[ \t]+/)
        for (i = 1; i <= n; i++) {
          if (o[i] ~ /^signed-by=/) signed = substr(o[i], 11)
          else if (o[i] ~ /^trusted=/) trusted = substr(o[i], 9)
        }
        s = substr(s, e + 1)
        sub(/^[ \t]+/, "", s)
      }
      sub(/[ \t]+#.*$/, "", s)
      n = split(s, w, /[ \t]+/)
      if (n < 3) next
      comps = w[3]
      for (i = 4; i <= n; i++) comps = comps " " w[i]
      print file SEP w[1] SEP w[2] SEP comps SEP signed SEP trusted
    }' "$1"
}

deb822_entries() {
  awk -v file="$1" -v SEP="$sep" '
    function reset() { types = uris = suites = comps = signed = trusted = enabled = key = "" }
    function flush(  nu, ns, u, s, i, j) {
      if (types ~ /(^| )deb( |$)/ && tolower(enabled) != "no") {
        nu = split(uris, u, /[ \t]+/)
        ns = split(suites, s, /[ \t]+/)
        for (i = 1; i <= nu; i++)
          for (j = 1; j <= ns; j++)
            if (u[i] != "" && s[j] != "")
              print file SEP u[i] SEP s[j] SEP comps SEP signed SEP trusted
      }
      reset()
    }
    function trim(v) { gsub(/\t/, " ", v); sub(/^ +/, "", v); sub(/ +$/, "", v); return v }
    BEGIN { reset() }
    /^#/ { next }
    /^[ \t]*$/ { flush(); next }
    /^[ \t]/ {
      if (key == "signed-by") signed = signed "\001" $0
      else if (key == "types") types = trim(types " " $0)
      else if (key == "uris") uris = trim(uris " " $0)
      else if (key == "suites") suites = trim(suites " " $0)
      else if (key == "components") comps = trim(comps " " $0)
      next
    }
    {
      c = index($0, ":")
      if (c == 0) { key = ""; next }
      key = tolower(substr($0, 1, c - 1))
      v = trim(substr($0, c + 1))
      if (key == "types") types = v
      else if (key == "uris") uris = v
      else if (key == "suites") suites = v
      else if (key == "components") comps = v
      else if (key == "signed-by") signed = v
      else if (key == "trusted") trusted = v
      else if (key == "enabled") enabled = v
    }
    END { flush() }' "$1"
}

# non_free_source APT_DIR CODENAME POLICY_FILE: the sources file to add on
# standard output, or nothing (see the head of this file).
non_free_source() {
  local dir=$1 codename=$2 policy=$3
  has_candidate "$policy" && return 0
  local entries
  entries=$(source_entries "$dir")
  # The Debian entry: the first one for the code name itself with "main".
  local debian
  debian=$(printf '%s\n' "$entries" | awk -F"$sep" -v c="$codename" \
    '$3 == c && (" " $4 " ") ~ / main / { print; exit }')
  if [ -z "$debian" ]; then
    echo "setup: found no Debian source entry for $codename with the main component in $dir" >&2
    return 1
  fi
  local file uri signed trusted
  IFS=$sep read -r file uri _ _ signed trusted <<<"$debian"
  # Its suites: every suite of the code name ("bookworm", "bookworm-updates",
  # ...) that the machine takes from the same address with the same keyring.
  local same
  same=$(printf '%s\n' "$entries" | awk -F"$sep" -v u="$uri" -v k="$signed" -v t="$trusted" -v c="$codename" \
    '$2 == u && $5 == k && $6 == t && ($3 == c || index($3, c "-") == 1)')
  local listed
  listed=$(printf '%s\n' "$same" | awk -F"$sep" -v c="$codename" '$3 == c && (" " $4 " ") ~ / non-free / { print $1; exit }')
  if [ -n "$listed" ]; then
    echo "setup: $listed already lists Debian's non-free component for $codename, yet apt has no install candidate for libfdk-aac-dev" >&2
    return 1
  fi
  local suites
  suites=$(printf '%s\n' "$same" | awk -F"$sep" '!seen[$3]++ { printf "%s%s", (n++ ? " " : ""), $3 }')
  printf 'Types: deb\nURIs: %s\nSuites: %s\nComponents: non-free\n' "$uri" "$suites"
  if [ -n "$signed" ]; then
    local first=${signed%%$'\001'*} rest=
    [ "$first" != "$signed" ] && rest=${signed#*$'\001'}
    printf 'Signed-By:%s\n' "${first:+ $first}"
    [ -n "$rest" ] && printf '%s\n' "$rest" | tr '\001' '\n'
  fi
  [ -n "$trusted" ] && printf 'Trusted: %s\n' "$trusted"
  return 0
}

if [ "${1:-}" = "--non-free-source" ]; then
  if [ $# -ne 4 ]; then
    echo "usage: $0 --non-free-source APT_DIR CODENAME POLICY_FILE" >&2
    exit 2
  fi
  non_free_source "$2" "$3" "$4"
  exit
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

export DEBIAN_FRONTEND=noninteractive
apt_dir=${SETUP_APT_DIR:-/etc/apt}
as_root apt-get update -qq

if printf '%s\n' "${missing[@]}" | grep -qx libfdk-aac-dev; then
  policy=$(mktemp)
  trap 'rm -f "$policy"' EXIT
  LC_ALL=C apt-cache policy libfdk-aac-dev >"$policy"
  if ! has_candidate "$policy"; then
    codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
    if ! content=$(non_free_source "$apt_dir" "$codename" "$policy"); then
      echo "setup: add Debian's non-free component to the apt sources by hand, then run this again" >&2
      exit 1
    fi
    own=$apt_dir/sources.list.d/$own_name
    printf '%s\n' "$content" | as_root tee "$own" >/dev/null
    if ! as_root apt-get update -qq; then
      as_root rm -f "$own"
      echo "setup: apt-get update failed with $own added; removed it again" >&2
      exit 1
    fi
    uri=$(printf '%s\n' "$content" | sed -n 's/^URIs: //p')
    suites=$(printf '%s\n' "$content" | sed -n 's/^Suites: //p')
    echo "setup: added $own (Debian's non-free component of $uri for $suites), because libfdk-aac-dev had no install candidate"
  fi
fi

as_root apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
