# Sourced by setup.sh, test.sh and example.sh, after they set `root` (the
# checkout) and `script_name`: the build directory, how a run stops, the lock
# that lets one run at a time use a checkout's .venv and build directory, the
# reading of KAVIX_CMAKE_ARGS and their text for stamps, and whether a build
# directory builds the module.

# KAVIX_BUILD_DIR, or build/; a relative one is taken from the checkout's
# root, wherever the script was started. It is made absolute here, so that
# every path a message prints works from the folder the run started in.
build_dir="${KAVIX_BUILD_DIR:-build}"
[[ "$build_dir" == /* ]] || build_dir="$root/$build_dir"

# Stops the run: each argument is a line on standard error, after the
# script's name. A stop says what is wrong and what to run.
stop() {
  local line
  for line in "$@"; do printf '%s: %s\n' "$script_name" "$line" >&2; done
  exit 1
}

# Holds the checkout's lock for the rest of the run, waiting first for a run
# that holds it; a script started by a run that holds it (setup.sh from
# test.sh) goes on at once. The lock is on the checkout's own directory, so
# it needs no file of its own and no write access; its descriptor stays open
# until the run and what it started end.
hold_checkout_lock() {
  [ "${KAVIX_CHECKOUT_LOCK:-}" = "$root" ] && return 0
  exec 9<"$root"
  if ! flock -n 9; then
    echo "$script_name: another run is using this checkout's .venv and build directory; waiting for it to end"
    flock 9
  fi
  export KAVIX_CHECKOUT_LOCK="$root"
}

# Reads KAVIX_CMAKE_ARGS into the array `cmake_words`, as a shell reads words:
# blanks separate them; '...' keeps everything inside as it is; "..." keeps
# everything but a backslash before " \ $ or `, which stands for that
# character; outside quotes a backslash stands for the character after it
# (and joins two lines before a newline).
# Nothing is expanded or run: $VAR, $(...) and `...` stay text.
read_cmake_words() {
  local text="${KAVIX_CMAKE_ARGS:-}" word="" in_word="" quote="" c next i n
  n=${#text}
  cmake_words=()
  for ((i = 0; i < n; i++)); do
    c="${text:i:1}"
    next="${text:i+1:1}"
    if [ "$quote" = "'" ]; then
      if [ "$c" = "'" ]; then quote=""; else word+="$c"; fi
    elif [ "$quote" = '"' ]; then
      if [ "$c" = '"' ]; then
        quote=""
      elif [ "$c" = '\' ] && [[ -n "$next" && '"\$`' == *"$next"* ]]; then
        word+="$next"
        i=$((i + 1))
      else
        word+="$c"
      fi
    else
      case "$c" in
        ' ' | $'\t' | $'\n')
          if [ -n "$in_word" ]; then cmake_words+=("$word"); fi
          word="" in_word="" ;;
        "'" | '"') quote="$c" in_word=yes ;;
        '\')
          # A backslash at the very end stands for itself, one before a
          # newline joins the lines.
          if [ "$next" != $'\n' ]; then word+="${next:-\\}" in_word=yes; fi
          i=$((i + 1)) ;;
        *) word+="$c" in_word=yes ;;
      esac
    fi
  done
  if [ -n "$quote" ]; then
    stop "KAVIX_CMAKE_ARGS opens a $quote quote that it never closes: $text" \
      "close it, or escape it with a backslash, and run this again"
  fi
  if [ -n "$in_word" ]; then cmake_words+=("$word"); fi
}

# The words of `cmake_words`, a line each in shell quoting, after a first
# line: the text that stamps record them by.
quoted_cmake_words() {
  echo "options"
  local word
  for word in "${cmake_words[@]}"; do printf '%q\n' "$word"; done
}

# Whether the build directory is configured to build the Python module, as
# CMake decided it: the configuration writes its answer, ON or OFF, in
# kavix-builds-python-module (CMake takes more spellings and cache types of
# KAVIX_BUILD_PYTHON than a list here would). The cache's value goes in
# `builds_module`, for messages.
configured_with_module() {
  local answer
  builds_module="$(sed -n 's/^KAVIX_BUILD_PYTHON:[A-Z]*=//p' "$build_dir/CMakeCache.txt" 2>/dev/null)"
  answer="$(cat "$build_dir/kavix-builds-python-module" 2>/dev/null)" ||
    stop "$build_dir does not say whether it builds the module: it has no kavix-builds-python-module" \
      "have it configured again: remove $build_dir/.kavix-configured, then run this again"
  [ "$answer" = ON ]
}
