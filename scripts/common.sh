# Sourced by setup.sh, test.sh and example.sh, after they set `root` (the
# checkout) and `script_name`: the build directory, how a run stops, how an
# install into .venv is run and told interrupted from failed, the lock that
# lets one run at a time use a checkout's .venv and build directory, the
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

# A path as one shell word, for the commands and "remove" hints that stops
# print: pasted, it stays one argument whatever blanks it holds.
shell_word() { printf '%q' "$1"; }

# Runs an install into .venv (the arguments after the first two) and stops
# the run when it does not succeed: as interrupted when a signal ended it or
# reached this run, for the next run installs anew what it left unfinished;
# else as failed, with the first argument (what was installed, "installing
# ... into .venv") and the second (what to do) as the stop's lines.
# A Ctrl-C reaches pip and this script alike; pip then reports "Operation
# cancelled by user" and fails as for any other fault, so the signal is noted
# here to tell the two apart.
install_or_stop() {
  local what="$1" mend="$2" status=0 interrupted=""
  shift 2
  trap 'interrupted=yes' INT TERM HUP
  "$@" || status=$?
  trap - INT TERM HUP
  if [ -n "$interrupted" ] || [ "$status" -gt 128 ]; then
    stop "$what was interrupted" \
      "run this again: it installs anew what the interrupted install left unfinished"
  elif [ "$status" -ne 0 ]; then
    stop "$what failed (see above)" "$mend"
  fi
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
      "have it configured again: remove $(shell_word "$build_dir/.kavix-configured"), then run this again"
  [ "$answer" = ON ]
}
