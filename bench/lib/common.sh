# Shared pieces of the benchmark scripts: build, start kivo and nginx on loopback, read memory.
# Sourced, not run.

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${KIVO_BENCH_BUILD:-$repo/build}
work=$(mktemp -d /tmp/kivo-bench-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  chmod -R u+rwx "$work" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

build_kivo() {  # Release build of the server and the tool folder
  "$repo/tools/install-deps" "$@" >/dev/null
  cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j "$(nproc)" --target kivo kivo_tool_dir >/dev/null
}

free_port() {
  python3 - <<'PY' 2>/dev/null || echo $((20000 + RANDOM % 20000))
import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])
PY
}

# start_kivo LOGFILE [args...]: starts the server on a free port; sets kivo_pid and kivo_port.
# Later arguments win, so a caller may give its own -cacheDir.
start_kivo() {
  local log=$1; shift
  kivo_port=$(free_port)
  "$build/kivo" -port "$kivo_port" -cacheDir "$work/cache" -binDir "$build/tools" "$@" >"$log" 2>&1 &
  kivo_pid=$!
  pids+=("$kivo_pid")
  for _ in $(seq 1 400); do
    grep -q "listening on" "$log" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "kivo did not start" >&2; cat "$log" >&2; exit 1
}

# start_nginx ROOT: serves ROOT on a free port with its access log on; sets nginx_port.
start_nginx() {
  local root=$1
  nginx_port=$(free_port)
  mkdir -p "$work/nginx"
  cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 2;
daemon off;
user root;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log $work/nginx/access.log;
  default_type application/octet-stream;
  sendfile on;
  server { listen 127.0.0.1:$nginx_port; root $root; }
}
CONF
  nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
  pids+=($!)
  for _ in $(seq 1 100); do
    curl -fs "http://127.0.0.1:$nginx_port/" -o /dev/null 2>/dev/null && return 0
    (exec 3<>/dev/tcp/127.0.0.1/$nginx_port) 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nginx did not start" >&2; exit 1
}

rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }

# requests/s that wrk reports: wrk_rps CONNECTIONS URL
wrk_rps() {
  wrk -t2 -c"$1" -d5s "$2" | awk '/^Requests\/sec/ {print $2}'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b == 0 ? 0 : a / b) }'; }
