# Progress and failure reports for the set-up and build scripts (sourced, not run).
#
# A long step says what it does and how far it is: on a terminal one line updated in
# place, otherwise a plain line at every tenth of the way. Its full output goes to a log
# under $KIVO_LOG_DIR (default: build/logs); a failure names the step and that log.

KIVO_LOG_DIR="${KIVO_LOG_DIR:-${KIVO_BUILD_DIR:-build}/logs}"
mkdir -p "$KIVO_LOG_DIR"
KIVO_LOG_DIR="$(cd "$KIVO_LOG_DIR" && pwd)"

if [ -t 1 ]; then kivo_tty=1; else kivo_tty=0; fi
kivo_shown=-1
kivo_shown_for=""

# progress PREFIX PERCENT TEXT: the step's state now. A new PREFIX starts its own count of
# tenths (apt's downloads, then its installs, each go from 0 to 100 %).
progress() {
  local pct="$2"
  if [ "$1" != "$kivo_shown_for" ]; then
    kivo_shown_for="$1"
    kivo_shown=-1
  fi
  if [ "$kivo_tty" = 1 ]; then
    printf '\r\033[K%s %3d%% %s' "$1" "$pct" "${3:0:90}"
  elif [ $((pct / 10)) -gt "$kivo_shown" ]; then
    kivo_shown=$((pct / 10))
    printf '%s %3d%% %s\n' "$1" "$pct" "$3"
  fi
}

# progress_end PREFIX TEXT: the step's closing line.
progress_end() {
  [ "$kivo_tty" = 0 ] || printf '\r\033[K'
  printf '%s %s\n' "$1" "$2"
  kivo_shown=-1
  kivo_shown_for=""
}

# fail_step PREFIX WHAT LOG: names the failed step and its log, with the log's end.
fail_step() {
  [ "$kivo_tty" = 0 ] || printf '\r\033[K'
  {
    echo "$1 FAILED: $2"
    echo "$1 the full log: $3"
    echo "$1 its last lines:"
    tail -n 25 "$3" | sed 's/^/    /'
  } >&2
}

# fail_build PREFIX WHAT LOG: a failed ninja build, with its first failed commands.
fail_build() {
  fail_step "$1" "$2" "$3"
  grep -m3 -A12 '^FAILED:' "$3" | cut -c1-400 >&2 || true
}

# ninja_progress PREFIX LOG: reads a ninja build's output from standard input, shows its
# [n/N] count and keeps every line in LOG. Only lines that begin with the count are the
# build's own: the builds nested in it (the ExternalProjects of cmake/) print theirs
# indented under their name, so the count shown is the outer one's.
ninja_progress() {
  local line n total
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"$2"
    if [[ "$line" =~ ^\[([0-9]+)/([0-9]+)\]\ (.*)$ ]]; then
      n="${BASH_REMATCH[1]}"
      total="${BASH_REMATCH[2]}"
      progress "$1" $((n * 100 / total)) "[$n/$total] ${BASH_REMATCH[3]##*/}"
    fi
  done
}

# ninja_build PREFIX LOG COMMAND...: runs COMMAND, a ninja build (cmake --build), with
# ninja's count in its own form at the start of each line, and shows its progress.
ninja_build() {
  local prefix="$1" log="$2"
  shift 2
  NINJA_STATUS='[%f/%t] ' "$@" 2>&1 | ninja_progress "$prefix" "$log"
}

# apt_progress PREFIX: apt's own progress, from its status channel (APT::Status-Fd) on
# standard input: downloads, then unpacking and setting up.
apt_progress() {
  local kind pct text
  while IFS=: read -r kind _ pct text; do
    case "$kind" in
      dlstatus) progress "$1 downloading" "${pct%.*}" "$text" ;;
      pmstatus) progress "$1 installing " "${pct%.*}" "$text" ;;
    esac
  done
}

# elapsed SECONDS_SINCE: "1 min 12 s" or "42 s".
elapsed() {
  local s=$(($(date +%s) - $1))
  if [ "$s" -ge 60 ]; then echo "$((s / 60)) min $((s % 60)) s"; else echo "$s s"; fi
}
