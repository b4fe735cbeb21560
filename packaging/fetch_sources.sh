#!/usr/bin/env bash
# Fetches the sources of the libraries the wheel bundles, Debian 12's source packages at pinned
# versions, and unpacks each into DEST/<name> with Debian's patches applied.
#
# The pinned hash is that of each package's .dsc; dpkg-source checks the upstream release
# tarball and Debian's changes against the hashes the .dsc lists, so a single hash pins every
# byte. Nothing is fetched again once unpacked.
set -euo pipefail

DEST=${1:?usage: fetch_sources.sh DEST}

# name, Debian source package, version, SHA-256 of its .dsc
PINNED=(
  "zstd libzstd 1.5.4+dfsg2-5 8f602f92b575aa8b5e979196fb6ee82d78f233521dc9636526d3ecba1f63c1b1"
  "libdeflate libdeflate 1.14-1 1f82791c5ac5623ed110e09cc991471deebfe4c419414392d1242e122c6f4c19"
  "pcre2 pcre2 10.42-1 726dafe7a8d07332d4df61edf23f384ddb158b2b263846273d1103b6b9a7c176"
  "nghttp2 nghttp2 1.52.0-1+deb12u3 d4fcb364e461616ef63cb0653a71f08a9ae23703d497745e90160ed7d1eda393"
  "simdjson simdjson 3.0.1-1 83aae46d3ab6729f8dffe0755e3e780f5052120bc9dadf012898b6c2fb9b574b"
  "zlib zlib 1:1.2.13.dfsg-1 3fa1e6b2fc525062aa88207dda52fed8e045373c809d362fe8a2bfbf7cf515a8"
)

# deb-src entries for Debian 12, added once where apt has none.
if [ -z "$(apt-cache showsrc libzstd 2>/dev/null)" ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "adding Debian 12's source package entries to apt"
  for suite in "debian bookworm bookworm-updates" "debian-security bookworm-security"; do
    read -r path suites <<< "$suite"
    printf 'Types: deb-src\nURIs: http://deb.debian.org/%s\nSuites: %s\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n\n' \
      "$path" "$suites"
  done | $sudo tee /etc/apt/sources.list.d/korvel-deb-src.sources > /dev/null
  $sudo apt-get update -qq
fi

mkdir -p "$DEST/download"
for entry in "${PINNED[@]}"; do
  read -r name package version sha256 <<< "$entry"
  want="$package $version"
  [ "$(cat "$DEST/$name/.korvel-source" 2>/dev/null)" = "$want" ] && continue
  echo "fetching the sources of $package $version"
  dsc="$DEST/download/${package}_${version#*:}.dsc"
  if [ ! -f "$dsc" ]; then
    (cd "$DEST/download" && apt-get source --download-only -qq "$package=$version" 2>&1 |
      grep -v "Download is performed unsandboxed" || true)
  fi
  [ -f "$dsc" ] || { echo "apt-get source did not fetch $package $version" >&2; exit 1; }
  echo "$sha256  $dsc" | sha256sum --check --quiet -
  rm -rf "$DEST/$name"
  if ! dpkg-source --require-strong-checksums -x "$dsc" "$DEST/$name" > "$DEST/download/$name.log" 2>&1; then
    cat "$DEST/download/$name.log" >&2
    exit 1
  fi
  echo "$want" > "$DEST/$name/.korvel-source"
done
