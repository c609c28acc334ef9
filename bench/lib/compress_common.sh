# Shared pieces of the compression benchmarks: build, corpus, a server on the build's tool folder.
# Sourced after lib/common.sh.

tools=$build/tools

build_compress_bench() {
  "$repo/tools/install-deps" curl python3 >/dev/null
  cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j "$(nproc)" --target kivo kivo_tool_dir kivo_bench_compress_samples >/dev/null
}

# corpus DIR COUNT [SCALE]
corpus() { "$build/bench/kivo_bench_compress_samples" "$@"; }

# start_server LOG CACHE_DIR: sets kivo_pid and kivo_port.
start_server() { start_kivo "$1" -cacheDir "$2"; }

post() { curl -s -o /dev/null -w '%{http_code}' -d "$2" "http://127.0.0.1:$kivo_port$1"; }

# wait_jobs_ended LOG COUNT: returns once COUNT compression jobs have logged their end. One tail
# follows the log (inotify) instead of a grep every few milliseconds, whose start-ups would take
# a good share of the two cores away from the jobs being measured.
# (grep's matches are counted into a variable: with its output on /dev/null, grep ignores -m.)
wait_jobs_ended() {
  local ended
  ended=$(grep -c -m "$2" -E '\[task\] compress (>>>|!!!) ' < <(tail -n +1 -f --pid="$kivo_pid" "$1"))
  [ "$ended" -ge "$2" ]
}

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
