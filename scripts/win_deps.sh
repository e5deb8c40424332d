#!/usr/bin/env bash
# Builds Qt (qtbase) and QCoro for Windows with mingw-w64 from Debian's own sources, into a
# cache folder outside the repository, and prints the folder's path on its last line.
# The folder is keyed by the versions and the options below and reused when it is complete.
#
#   KIVO_WIN_CACHE   cache root (default: ~/.cache/kivo_vpn/win)
#   KIVO_WIN_JOBS    parallel compile jobs (default: nproc)
#   KIVO_WIN_PROBE=1 only print the folder when it is complete; fail otherwise
#
# Sources: qtbase 6.4.2 from the archive the machine already uses (the Linux build's Qt
# version; apt checks the signatures), QCoro 0.12.0's upstream tarball from the next Debian
# release's pool, checked against the SHA-256 in that release's signed Sources index.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

QT_VERSION=6.4.2
QCORO_VERSION=0.12.0
# What the program links and nothing more: Core, Gui (Windows platform plug-in, PNG, ICO),
# Widgets, Network (TLS through Schannel). The Windows platform plug-in of 6.4 needs OpenGL
# (it comes out as dynamic OpenGL), and Gui builds its DirectWrite font database only with
# Direct2D on; Debian's source lacks the tablet header, so tablet events are off.
QT_OPTIONS=(
  -DBUILD_SHARED_LIBS=ON -DCMAKE_BUILD_TYPE=Release
  -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF
  -DFEATURE_tabletevent=OFF -DFEATURE_opengl=ON -DFEATURE_openssl=OFF -DFEATURE_schannel=ON
  -DFEATURE_dbus=OFF -DFEATURE_sql=OFF -DFEATURE_printsupport=OFF -DFEATURE_concurrent=OFF
  -DFEATURE_xml=OFF -DFEATURE_testlib=OFF -DFEATURE_vulkan=OFF
  -DFEATURE_jpeg=OFF -DFEATURE_gif=OFF -DFEATURE_ico=ON -DFEATURE_png=ON
)
key="$(printf '%s\n' "$QT_VERSION" "$QCORO_VERSION" "${QT_OPTIONS[@]}" | sha256sum | cut -c1-12)"
root="${KIVO_WIN_CACHE:-${HOME}/.cache/kivo_vpn/win}"
prefix="$root/qt-$QT_VERSION-qcoro-$QCORO_VERSION-$key"
jobs="${KIVO_WIN_JOBS:-$(nproc)}"

if [ -f "$prefix/.complete" ]; then
  echo "win_deps: Qt $QT_VERSION and QCoro $QCORO_VERSION for Windows present (cache)" >&2
  echo "$prefix"
  exit 0
fi

[ "${KIVO_WIN_PROBE:-0}" != 1 ] || exit 1

start=$(date +%s)
log() { echo "win_deps: $* ($(( $(date +%s) - start )) s)" >&2; }
for tool in x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-windres cmake ninja dpkg-source curl; do
  command -v "$tool" >/dev/null || { echo "win_deps: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done

# An interrupted build goes on where it stopped: the sources once unpacked and the
# configured build folder are kept until the install is complete.
work="$root/work-$key"
if [ ! -f "$work/.configured" ]; then
  rm -rf "$work" "$prefix"
fi
mkdir -p "$work/apt/lists/partial" "$work/apt/archives/partial" "$prefix"

# Sources, toolchain and the configured qtbase build folder.
fetch_and_configure() {
  # A private apt configuration with source entries next to the machine's own: the system's
  # lists and sources stay as they are.
  mirror="$(awk '/^URIs:/ && !/security/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)"
  [ -n "$mirror" ] || mirror="$(awk '$1=="deb" && $2 !~ /security/ {print $2; exit}' /etc/apt/sources.list 2>/dev/null || true)"
  [ -n "$mirror" ] || { echo "win_deps: no Debian archive entry found in /etc/apt" >&2; exit 1; }
  keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  cat > "$work/apt/sources.list" <<EOF
deb-src [signed-by=$keyring] $mirror bookworm main
deb-src [signed-by=$keyring] $mirror trixie main
EOF
  APT=(-o Dir::Etc::SourceList="$work/apt/sources.list" -o Dir::Etc::SourceParts=/nonexistent
       -o Dir::State::Lists="$work/apt/lists" -o Dir::Cache::Archives="$work/apt/archives"
       -o Dir::Cache::pkgcache="" -o Dir::Cache::srcpkgcache="" -o APT::Sandbox::User=root)
  apt-get "${APT[@]}" -qq update >&2
  log "source indexes read"

  # qtbase: the Debian source package of the Linux build's version.
  (cd "$work" && apt-get "${APT[@]}" -qq source --download-only "qt6-base/bookworm" >&2)
  dsc="$(ls "$work"/qt6-base_"$QT_VERSION"*.dsc | head -1)"
  (cd "$work" && dpkg-source --no-check -x "$(basename "$dsc")" qtbase >/dev/null)
  log "qtbase $QT_VERSION unpacked"

  # QCoro: the orig tarball named by the trixie Sources index, with its SHA-256 from there.
  sources="$(ls "$work"/apt/lists/*trixie_main_source_Sources* | head -1)"
  entry="$(/usr/lib/apt/apt-helper cat-file "$sources" | awk -v RS= '/(^|\n)Package: qcoro\n/')"
  dir="$(printf '%s\n' "$entry" | awk '/^Directory:/ {print $2}')"
  tarball="qcoro_$QCORO_VERSION.orig.tar.gz"
  sum="$(printf '%s\n' "$entry" | awk -v f="$tarball" '/^Checksums-Sha256:/ {s=1; next} /^[^ ]/ {s=0} s && $3==f {print $1}')"
  [ -n "$dir" ] && [ -n "$sum" ] || { echo "win_deps: $tarball is not in trixie's Sources index" >&2; exit 1; }
  curl -fsSL --retry 3 -o "$work/$tarball" "$mirror/$dir/$tarball"
  echo "$sum  $work/$tarball" | sha256sum -c --quiet - >&2
  mkdir -p "$work/qcoro" && tar -xzf "$work/$tarball" -C "$work/qcoro" --strip-components=1
  log "qcoro $QCORO_VERSION checked and unpacked"

  # The toolchain stays with the install: Qt's own qt.toolchain.cmake loads it for every
  # program built against this Qt.
  cp "$here/../cmake/mingw-w64.cmake" "$prefix/mingw-toolchain.cmake"

  cmake -S "$work/qtbase" -B "$work/qtbase-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$prefix/mingw-toolchain.cmake" -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    "${QT_OPTIONS[@]}" >"$work/qtbase-configure.log" 2>&1 ||
    { tail -40 "$work/qtbase-configure.log" >&2; exit 1; }
  log "qtbase configured"
  touch "$work/.configured"
}

if [ -f "$work/.configured" ]; then
  log "resuming the build in $work"
else
  fetch_and_configure
fi
cmake --build "$work/qtbase-build" -j "$jobs" >"$work/qtbase-build.log" 2>&1 ||
  { grep -m5 -A12 '^FAILED:' "$work/qtbase-build.log" | cut -c1-400 >&2; exit 1; }
cmake --install "$work/qtbase-build" >/dev/null
log "qtbase built and installed"

cmake -S "$work/qcoro" -B "$work/qcoro-build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$prefix/lib/cmake/Qt6/qt.toolchain.cmake" -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DUSE_QT_VERSION=6 -DBUILD_TESTING=OFF \
  -DQCORO_BUILD_EXAMPLES=OFF -DQCORO_WITH_QTDBUS=OFF -DQCORO_WITH_QTWEBSOCKETS=OFF \
  -DQCORO_WITH_QML=OFF -DQCORO_WITH_QTQUICK=OFF -DQCORO_WITH_QTTEST=OFF >"$work/qcoro.log" 2>&1 &&
cmake --build "$work/qcoro-build" -j "$jobs" >>"$work/qcoro.log" 2>&1 &&
cmake --install "$work/qcoro-build" >>"$work/qcoro.log" 2>&1 ||
  { tail -40 "$work/qcoro.log" >&2; exit 1; }
log "qcoro built and installed"

du -sh "$prefix" >&2
touch "$prefix/.complete"
rm -rf "$work"
log "done in $(( ($(date +%s) - start) / 60 )) min on $jobs jobs"
echo "$prefix"
