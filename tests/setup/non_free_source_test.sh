#!/usr/bin/env bash
# The sources file `setup.sh --non-free-source` would add, for sample apt
# directories in the deb822 and the one-line form: mirror address, keyring
# and suites come from the machine's Debian entry, and nothing is written
# when apt already has an install candidate for libfdk-aac-dev.
#
#   non_free_source_test.sh SETUP_SH
set -uo pipefail
setup=$1
work=$(mktemp -d /tmp/setup-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0

no_candidate=$'libfdk-aac-dev:\n  Installed: (none)\n  Candidate: (none)\n  Version table:'
candidate=$'libfdk-aac-dev:\n  Installed: (none)\n  Candidate: 2.0.2-1\n  Version table:\n     2.0.2-1 500'
unknown=

# put CASE PATH TEXT: a file of the sample apt directory of CASE.
put() {
  mkdir -p "$(dirname "$work/$1/$2")"
  printf '%s\n' "$3" >"$work/$1/$2"
}

# apt_accepts CASE TEXT: apt itself reads the sample's sources together with
# TEXT as this script's file without complaint (apt refuses, for one, two
# entries of one source that name different keyrings). It runs on empty
# package lists and a cache of its own, so the machine's apt state is not
# touched.
apt_accepts() {
  command -v apt-cache >/dev/null || return 0
  local dir=$work/$1 root=$work/$1.apt
  mkdir -p "$root/parts" "$root/lists/partial" "$root/cache/archives/partial"
  cp "$dir"/sources.list.d/* "$root/parts/" 2>/dev/null
  printf '%s\n' "$2" >"$root/parts/pelorn-non-free.sources"
  apt-cache -o Dir::Etc::SourceList="$dir/sources.list" -o Dir::Etc::SourceParts="$root/parts" \
    -o Dir::State::Lists="$root/lists" -o Dir::Cache="$root/cache" -o Dir::State::status=/dev/null \
    policy >"$root/out" 2>&1 && ! grep -q '^E:' "$root/out"
}

# check CASE CODENAME POLICY WANT_STATUS WANT_OUTPUT
check() {
  local name=$1 codename=$2 policy=$3 want_status=$4 want=$5 got status
  printf '%s\n' "$policy" >"$work/$name.policy"
  mkdir -p "$work/$name"
  got=$("$setup" --non-free-source "$work/$name" "$codename" "$work/$name.policy" 2>"$work/$name.err")
  status=$?
  if [ "$status" != "$want_status" ] || [ "$got" != "$want" ]; then
    echo "FAIL $name: status $status (want $want_status)"
    echo "--- got"; printf '%s\n' "$got"
    echo "--- want"; printf '%s\n' "$want"
    echo "--- stderr"; cat "$work/$name.err"
    failures=$((failures + 1))
  elif [ -n "$got" ] && ! apt_accepts "$name" "$got"; then
    echo "FAIL $name: apt refuses the sources with the added file:"
    cat "$work/$name.apt/out"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

# Debian 12 in deb822 form, security from its own archive, a third-party
# source, a disabled stanza, a file apt does not read, and the file an
# earlier run of the script added.
put deb822 sources.list.d/debian.sources 'Types: deb deb-src
# a comment between fields
URIs: http://mirror.example/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://mirror.example/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg'
put deb822 sources.list.d/a-vendor.sources 'Types: deb
URIs: https://vendor.example/apt
Suites: nodistro
Components: main
Signed-By: /usr/share/keyrings/vendor.gpg

Enabled: no
Types: deb
URIs: http://old.example/debian
Suites: bookworm
Components: main'
put deb822 sources.list.d/other.list.disabled 'deb http://elsewhere.example/debian bookworm main'
put deb822 sources.list.d/pelorn-non-free.sources 'Types: deb
URIs: http://mirror.example/debian
Suites: bookworm
Components: non-free
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg'
check deb822 bookworm "$no_candidate" 0 'Types: deb
URIs: http://mirror.example/debian
Suites: bookworm bookworm-updates
Components: non-free
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg'

# Debian 13 names another keyring file; ours must name the same one, or apt
# refuses the conflicting Signed-By values.
put trixie sources.list.d/debian.sources 'Types: deb
URIs: http://mirror.example/debian
Suites: trixie trixie-updates
Components: main non-free-firmware
Signed-By: /usr/share/keyrings/debian-archive-keyring.pgp'
check trixie trixie "$no_candidate" 0 'Types: deb
URIs: http://mirror.example/debian
Suites: trixie trixie-updates
Components: non-free
Signed-By: /usr/share/keyrings/debian-archive-keyring.pgp'

# One-line form in sources.list, a suite per line, a component list with
# "contrib", and a vendor line for the same code name without "main".
put oneline sources.list '# deb http://commented.example/debian bookworm main
deb http://mirror.example/debian bookworm main contrib
deb-src http://mirror.example/debian bookworm main
deb http://mirror.example/debian bookworm-updates main
deb http://mirror.example/debian-security bookworm-security main
deb http://vendor.example/debian bookworm stable'
check oneline bookworm "$no_candidate" 0 'Types: deb
URIs: http://mirror.example/debian
Suites: bookworm bookworm-updates
Components: non-free'

# One-line form with options in sources.list.d/, the keyring and trust of
# a local mirror carried over.
put options sources.list.d/local.list 'deb [ arch=amd64 signed-by=/etc/apt/keyrings/local.gpg ] http://10.0.0.5/debian bookworm main # our mirror
deb [arch=amd64 signed-by=/etc/apt/keyrings/local.gpg] http://10.0.0.5/debian bookworm-updates main
deb [trusted=yes] http://10.0.0.5/debian bookworm-backports main'
check options bookworm "$no_candidate" 0 'Types: deb
URIs: http://10.0.0.5/debian
Suites: bookworm bookworm-updates
Components: non-free
Signed-By: /etc/apt/keyrings/local.gpg'

# A key embedded in the entry is copied line for line.
put embedded sources.list.d/debian.sources 'Types: deb
URIs: http://mirror.example/debian
Suites: bookworm
Components: main
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 mQINBGPL0BUBEADmW5NdOOHwPIJlgPu6JDcKw/NZJPR8lsD3K87ZM18gzyQZJD+w
 -----END PGP PUBLIC KEY BLOCK-----'
check embedded bookworm "$no_candidate" 0 'Types: deb
URIs: http://mirror.example/debian
Suites: bookworm
Components: non-free
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 mQINBGPL0BUBEADmW5NdOOHwPIJlgPu6JDcKw/NZJPR8lsD3K87ZM18gzyQZJD+w
 -----END PGP PUBLIC KEY BLOCK-----'

# libfdk-aac-dev already has an install candidate: nothing to add.
cp -r "$work/deb822" "$work/available"
check available bookworm "$candidate" 0 ''

# apt does not know the package at all (empty policy output): add.
cp -r "$work/oneline" "$work/unknown"
check unknown bookworm "$unknown" 0 'Types: deb
URIs: http://mirror.example/debian
Suites: bookworm bookworm-updates
Components: non-free'

# Non-free is listed already, or no Debian entry for this code name: no file,
# status 1.
put listed sources.list 'deb http://mirror.example/debian bookworm main non-free'
check listed bookworm "$no_candidate" 1 ''
check nodebian bullseye "$no_candidate" 1 ''
cp -r "$work/deb822" "$work/othercode"
check othercode trixie "$no_candidate" 1 ''

# The install itself, with apt stubbed on PATH and SETUP_APT_DIR pointing at a
# sample directory: the file is added and named in one line, taken away
# again when apt-get update then fails, and not added when a candidate exists.
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
mkdir -p "$work/bin"
cat >"$work/bin/dpkg-query" <<'SH'
#!/bin/sh
exit 1
SH
cat >"$work/bin/apt-cache" <<'SH'
#!/bin/sh
cat "$STUB_POLICY"
SH
cat >"$work/bin/apt-get" <<'SH'
#!/bin/sh
echo "apt-get $1" >>"$STUB_LOG"
if [ "$1" = update ] && [ -f "$SETUP_APT_DIR/sources.list.d/pelorn-non-free.sources" ] && [ -n "$STUB_UPDATE_FAILS" ]; then
  exit 100
fi
exit 0
SH
chmod +x "$work/bin"/*

# install CASE POLICY UPDATE_FAILS WANT_STATUS WANT_FILE WANT_CALLS WANT_OUTPUT_LINE
# (an empty WANT_FILE: no file left; an empty WANT_OUTPUT_LINE: no output)
install() {
  local name=$1 dir=$work/$1 status got_calls file=$work/$1/sources.list.d/pelorn-non-free.sources
  mkdir -p "$dir/sources.list.d"
  put "$name" sources.list "deb [signed-by=/k.gpg] http://mirror.example/debian $codename main"
  printf '%s\n' "$2" >"$work/$name.policy"
  : >"$work/$name.log"
  PATH="$work/bin:$PATH" SETUP_APT_DIR=$dir STUB_POLICY="$work/$name.policy" STUB_LOG="$work/$name.log" \
    STUB_UPDATE_FAILS=$3 "$setup" >"$work/$name.out" 2>&1
  status=$?
  got_calls=$(tr '\n' ' ' <"$work/$name.log")
  local bad=
  [ "$status" = "$4" ] || bad="status $status, want $4"
  [ "$got_calls" = "$6" ] || bad="$bad; apt calls '$got_calls', want '$6'"
  if [ -n "$5" ]; then
    [ "$(cat "$file" 2>/dev/null)" = "$5" ] || bad="$bad; the added file differs"
  elif [ -e "$file" ]; then
    bad="$bad; a sources file was left"
  fi
  if [ -n "$7" ]; then
    grep -qxF -- "$7" "$work/$name.out" || bad="$bad; no line '$7'"
  elif [ -s "$work/$name.out" ]; then
    bad="$bad; printed something"
  fi
  if [ -n "$bad" ]; then
    echo "FAIL $name: $bad"; cat "$work/$name.out"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

if [ -n "$codename" ]; then
  install added "$no_candidate" "" 0 "Types: deb
URIs: http://mirror.example/debian
Suites: $codename
Components: non-free
Signed-By: /k.gpg" "apt-get update apt-get update apt-get install " \
    "setup: added $work/added/sources.list.d/pelorn-non-free.sources (Debian's non-free component of http://mirror.example/debian for $codename), because libfdk-aac-dev had no install candidate"
  install rolledback "$no_candidate" yes 1 "" "apt-get update apt-get update " \
    "setup: apt-get update failed with $work/rolledback/sources.list.d/pelorn-non-free.sources added; removed it again"
  install present "$candidate" "" 0 "" "apt-get update apt-get install " ""
else
  echo "skip install cases: no VERSION_CODENAME in /etc/os-release"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures case(s) failed"
  exit 1
fi
