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

# How many compression jobs have logged their end.
jobs_ended() { grep -c -E '\[task\] compress (>>>|!!!) ' "$1" || true; }

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
