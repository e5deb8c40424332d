#!/usr/bin/env bash
# Builds Qt (qtbase) and QCoro for Windows with mingw-w64 from Debian's own sources, into a
# cache folder outside the repository, and prints the folder's path on its last line (its
# only line on standard output; what it does goes to standard error, stage by stage, with
# the qtbase build's ninja count). The folder is keyed by the versions and the options
# below and reused when it is complete.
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
# Standard output carries the folder alone (fd 3); everything said goes to standard error.
exec 3>&1 1>&2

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
  echo "win_deps: Qt $QT_VERSION and QCoro $QCORO_VERSION for Windows present (cache), reused: $prefix"
  echo "$prefix" >&3
  exit 0
fi

[ "${KIVO_WIN_PROBE:-0}" != 1 ] || exit 1

start=$(date +%s)
for tool in x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-windres cmake ninja dpkg-source curl; do
  command -v "$tool" >/dev/null || { echo "win_deps: $tool is missing (scripts/setup.sh installs it)"; exit 1; }
done

# An interrupted build goes on where it stopped: the sources once unpacked and the
# configured build folder are kept until the install is complete.
work="$root/work-$key"
if [ ! -f "$work/.configured" ]; then
  rm -rf "$work" "$prefix"
fi
mkdir -p "$work/apt/lists/partial" "$work/apt/archives/partial" "$prefix"
# The logs stay in the work folder until the install is complete.
KIVO_LOG_DIR="$work"
. "$here/progress.sh"
log() { echo "win_deps: $* ($(elapsed "$start"))"; }
# stage N TEXT: which of the five stages runs now.
stage() { echo "win_deps: [$1/5] $2"; }
# again: what the next run does after a failure.
again() {
  if [ -f "$work/.configured" ]; then
    echo "win_deps: the next run goes on with the build where it stopped" >&2
  else
    echo "win_deps: the next run starts again with the sources" >&2
  fi
  exit 1
}
# fails STEP LOG: the step that failed and its log.
fails() {
  fail_step "win_deps:" "$1" "$2"
  again
}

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
  local slog="$work/sources.log"
  stage 1 "sources: Debian's source indexes, qtbase $QT_VERSION (about 46 MB) and QCoro $QCORO_VERSION (log: $slog)"
  # apt's downloads shown from its status channel (fd 4), its output in the log.
  { apt-get "${APT[@]}" -o APT::Status-Fd=4 update 4>&1 >>"$slog" 2>&1; } | apt_progress "win_deps:" ||
    fails "apt-get update of the source indexes" "$slog"
  progress_end "win_deps:" "source indexes read ($(elapsed "$start"))"

  # qtbase: the Debian source package of the Linux build's version.
  { (cd "$work" && apt-get "${APT[@]}" -o APT::Status-Fd=4 source --download-only "qt6-base/bookworm") 4>&1 >>"$slog" 2>&1; } |
    apt_progress "win_deps:" || fails "the download of qtbase's source" "$slog"
  progress_end "win_deps:" "qtbase $QT_VERSION downloaded ($(elapsed "$start"))"
  dsc="$(ls "$work"/qt6-base_"$QT_VERSION"*.dsc | head -1)"
  echo "win_deps: unpacking qtbase"
  (cd "$work" && dpkg-source --no-check -x "$(basename "$dsc")" qtbase >>"$slog" 2>&1) ||
    fails "the unpacking of qtbase's source" "$slog"
  log "qtbase $QT_VERSION unpacked"

  # QCoro: the orig tarball named by the trixie Sources index, with its SHA-256 from there.
  sources="$(ls "$work"/apt/lists/*trixie_main_source_Sources* | head -1)"
  entry="$(/usr/lib/apt/apt-helper cat-file "$sources" | awk -v RS= '/(^|\n)Package: qcoro\n/')"
  dir="$(printf '%s\n' "$entry" | awk '/^Directory:/ {print $2}')"
  tarball="qcoro_$QCORO_VERSION.orig.tar.gz"
  sum="$(printf '%s\n' "$entry" | awk -v f="$tarball" '/^Checksums-Sha256:/ {s=1; next} /^[^ ]/ {s=0} s && $3==f {print $1}')"
  [ -n "$dir" ] && [ -n "$sum" ] || { echo "win_deps: $tarball is not in trixie's Sources index"; exit 1; }
  curl -fsSL --retry 3 -o "$work/$tarball" "$mirror/$dir/$tarball" 2>>"$slog" ||
    fails "the download of $mirror/$dir/$tarball" "$slog"
  echo "$sum  $work/$tarball" | sha256sum -c --quiet - >>"$slog" 2>&1 ||
    fails "the check of $tarball against trixie's Sources index" "$slog"
  mkdir -p "$work/qcoro" && tar -xzf "$work/$tarball" -C "$work/qcoro" --strip-components=1
  log "qcoro $QCORO_VERSION checked and unpacked"

  # The toolchain stays with the install: Qt's own qt.toolchain.cmake loads it for every
  # program built against this Qt.
  cp "$here/../cmake/mingw-w64.cmake" "$prefix/mingw-toolchain.cmake"

  stage 2 "configure: qtbase for mingw-w64 (log: $work/qtbase-configure.log)"
  cmake -S "$work/qtbase" -B "$work/qtbase-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$prefix/mingw-toolchain.cmake" -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    "${QT_OPTIONS[@]}" >"$work/qtbase-configure.log" 2>&1 ||
    fails "qtbase's configure step" "$work/qtbase-configure.log"
  log "qtbase configured"
  touch "$work/.configured"
}

echo "win_deps: Qt $QT_VERSION and QCoro $QCORO_VERSION for Windows are not in the cache yet: built once into"
echo "win_deps: $prefix (about 110 to 150 CPU-minutes, some 2 GB of disk while it builds);"
echo "win_deps: every later build reuses them from there"
if [ -f "$work/.configured" ]; then
  log "resuming the interrupted build in $work (sources and configure done)"
else
  fetch_and_configure
fi
stage 3 "build: qtbase on $jobs jobs (log: $work/qtbase-build.log)"
: >"$work/qtbase-build.log"
if ! ninja_build "win_deps: qtbase" "$work/qtbase-build.log" cmake --build "$work/qtbase-build" -j "$jobs"; then
  fail_build "win_deps:" "the qtbase build" "$work/qtbase-build.log"
  again
fi
progress_end "win_deps:" "qtbase built ($(elapsed "$start"))"
stage 4 "install: qtbase into the cache (log: $work/qtbase-install.log)"
cmake --install "$work/qtbase-build" >"$work/qtbase-install.log" 2>&1 || fails "qtbase's install" "$work/qtbase-install.log"
log "qtbase installed"

stage 5 "QCoro: configure, build, install (log: $work/qcoro.log)"
cmake -S "$work/qcoro" -B "$work/qcoro-build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$prefix/lib/cmake/Qt6/qt.toolchain.cmake" -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DUSE_QT_VERSION=6 -DBUILD_TESTING=OFF \
  -DQCORO_BUILD_EXAMPLES=OFF -DQCORO_WITH_QTDBUS=OFF -DQCORO_WITH_QTWEBSOCKETS=OFF \
  -DQCORO_WITH_QML=OFF -DQCORO_WITH_QTQUICK=OFF -DQCORO_WITH_QTTEST=OFF >"$work/qcoro.log" 2>&1 ||
  fails "QCoro's configure step" "$work/qcoro.log"
ninja_build "win_deps: QCoro" "$work/qcoro.log" cmake --build "$work/qcoro-build" -j "$jobs" ||
  fails "the QCoro build" "$work/qcoro.log"
cmake --install "$work/qcoro-build" >>"$work/qcoro.log" 2>&1 || fails "QCoro's install" "$work/qcoro.log"
progress_end "win_deps:" "QCoro built and installed ($(elapsed "$start"))"

size="$(du -sh "$prefix" | cut -f1)"
touch "$prefix/.complete"
rm -rf "$work"
log "done on $jobs jobs: $size in $prefix, reused from this cache by every later build"
echo "$prefix" >&3
