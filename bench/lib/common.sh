# Shared pieces of the benchmark scripts: build, start kivo and nginx on loopback, wait, time,
# read memory. Sourced, not run. KIVO_BENCH_BUILD names the build folder (default: build).

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${KIVO_BENCH_BUILD:-$repo/build}
work=$(mktemp -d /tmp/kivo-bench-XXXXXX)
pids=()
source "$repo/bench/lib/machine_load.sh"
cleanup() {
  report_load
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  chmod -R u+rwx "$work" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# build_targets "PACKAGES" TARGET...: installs the project's packages and PACKAGES (a space-separated
# list, may be empty), then a Release build of the targets.
build_targets() {
  local packages
  read -r -a packages <<<"$1"
  shift
  "$repo/tools/install-deps" --test "${packages[@]}" >/dev/null
  cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j "$(nproc)" --target "$@" >/dev/null
  print_load before  # every script builds first: what follows is the measured run
}

free_port() {
  python3 - <<'PY' 2>/dev/null || echo $((20000 + RANDOM % 20000))
import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])
PY
}

# wait_port PORT: until something accepts connections on 127.0.0.1:PORT (at most 20 s).
wait_port() {
  local deadline=$((SECONDS + 20))
  until (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; do
    [ "$SECONDS" -lt "$deadline" ] || { echo "nothing listens on port $1" >&2; exit 1; }
    sleep 0.05
  done
}

# wait_for FILE PATTERN: until FILE holds a line matching the extended regular expression PATTERN
# (at most 60 s).
wait_for() {
  local deadline=$((SECONDS + 60))
  until grep -qE "$2" "$1" 2>/dev/null; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "timed out waiting for '$2' in $1" >&2; cat "$1" >&2; exit 1
    fi
    sleep 0.05
  done
}

# How many cores a bench whose both sides run tools gives each side (BENCH_WIDTH, else a third of
# the machine's): the tools, the server's own threads and the anchor then keep the load average
# under the core count, which the load check asks.
bench_width() { echo "${BENCH_WIDTH:-$(( $(nproc) > 2 ? $(nproc) / 3 : 1 ))}"; }

# start_kivo LOGFILE [args...]: starts the server on a free port; sets kivo_pid and kivo_port.
# Later arguments win, so a caller may give its own -cacheDir. A set kivo_cores (a taskset list)
# keeps the server and its tools on those cores.
start_kivo() {
  local log=$1; shift
  kivo_port=$(free_port)
  ${kivo_cores:+taskset -c "$kivo_cores"} "$build/kivo" -port "$kivo_port" -cacheDir "$work/cache" -binDir "$build/tools" "$@" >"$log" 2>&1 &
  kivo_pid=$!
  pids+=("$kivo_pid")
  wait_for "$log" "listening on"
}

stop_kivo() { kill "$kivo_pid"; wait "$kivo_pid" 2>/dev/null || true; }

# start_nginx ROOT [DIRECTIVES [WORKERS [CONNECTIONS]]]: serves ROOT on a free port with its access
# log on; DIRECTIVES go into the http block; WORKERS processes (default 2) of CONNECTIONS each
# (default 1024). Sets nginx_port.
start_nginx() {
  local root=$1 extra=${2:-} workers=${3:-2} connections=${4:-1024} user=""
  [ "$(id -u)" -eq 0 ] && user="user root;"
  nginx_port=$(free_port)
  mkdir -p "$work/nginx"
  # Temporary folders inside the work folder: Debian's defaults under /var/lib/nginx need root.
  cat >"$work/nginx/nginx.conf" <<CONF
$user
worker_processes $workers;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections $connections; }
http {
  access_log $work/nginx/access.log;
  default_type application/octet-stream;
  sendfile on;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  $extra
  server { listen 127.0.0.1:$nginx_port; root $root; }
}
CONF
  nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
  pids+=($!)
  wait_port "$nginx_port"
}

rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }

# requests/s that wrk reports: wrk_rps CONNECTIONS URL
wrk_rps() {
  wrk -t2 -c"$1" -d5s "$2" | awk '/^Requests\/sec/ {print $2}'
}

# timed COMMAND...: seconds that COMMAND takes, to the millisecond; its output is dropped.
timed() {
  local t0=$EPOCHREALTIME
  "$@" >/dev/null
  awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.3f", b - a }'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b == 0 ? 0 : a / b) }'; }

# median VALUE...: the middle value, or the mean of the two middle ones for an even count.
median() {
  printf '%s\n' "$@" | sort -g |
    awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}
