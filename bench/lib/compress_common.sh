# Shared pieces of the compression benchmarks: build, corpus, a server on the build's tool folder.
# Sourced after lib/common.sh.

tools=$build/tools

# build_compress_bench [PACKAGE...]: the server, its tool folder and the corpus maker.
build_compress_bench() { build_targets "curl python3 $*" kivo kivo_tool_dir kivo_bench_compress_samples; }

# corpus DIR COUNT [SCALE]
corpus() { "$build/bench/kivo_bench_compress_samples" "$@"; }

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

# compress_all LOG COUNT: POST /compress of every included image, until COUNT jobs have ended.
compress_all() {
  post /compress '{}' >/dev/null
  wait_jobs_ended "$1" "$2"
}
