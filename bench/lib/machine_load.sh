# How busy the machine was during a benchmark: the load average and the number of cores, printed
# when the benchmark starts and when it ends, and a verdict on its ratios. An anchor that shares
# the machine with a build does not measure what it claims, so when the one-minute load average
# exceeded the number of cores at either point, the ratios are flagged as unreliable, unless the
# load was the benchmark's own: a browser alone runs several busy processes, which on a small
# machine lift the load average over the core count with nothing else running. The processor time
# that other processes took while it ran tells the two apart.
# Sourced by common.sh once $work exists.

cores=$(nproc)
ticks_per_second=$(getconf CLK_TCK)

load_average() { cut -d' ' -f1-3 /proc/loadavg; }

# Clock ticks the whole machine spent busy since it started.
machine_busy_ticks() { awk '/^cpu / { print $2 + $3 + $4 + $7 + $8 + $9; exit }' /proc/stat; }
# Clock ticks this shell and its children that have ended spent (the comm field holds no space).
own_ticks() { awk '{ print $14 + $15 + $16 + $17 }' "/proc/$$/stat"; }
uptime_ticks() { awk -v hz="$ticks_per_second" '{ printf "%d\n", $1 * hz }' /proc/uptime; }

# print_load WHEN: one line, "machine before: load average 0.42 0.51 0.60 (1, 5, 15 min), 2 cores".
# The one-minute figure is also kept, for the verdict; "before" also starts counting ticks.
print_load() {
  local now
  now=$(load_average)
  echo "machine $1: load average $now (1, 5, 15 min), $cores cores"
  echo "${now%% *}" >>"$work/load-samples"
  [ "$1" = before ] && echo "$(machine_busy_ticks) $(own_ticks) $(uptime_ticks)" >"$work/ticks-before"
  return 0
}

# How many cores, on average, processes other than this benchmark's kept busy since "before";
# its own processes must have ended for their time to count as its own.
others_cores() {
  local busy own wall
  read -r busy own wall <"$work/ticks-before"
  awk -v busy=$(($(machine_busy_ticks) - busy)) -v own=$(($(own_ticks) - own)) -v wall=$(($(uptime_ticks) - wall)) \
    'BEGIN { others = (busy - own) / (wall > 0 ? wall : 1); printf "%.2f\n", (others > 0 ? others : 0) }'
}

# report_load: the "after" line and the verdict on the ratios printed above it.
report_load() {
  [ -f "$work/load-samples" ] || return 0
  print_load after
  local highest others
  highest=$(sort -g "$work/load-samples" | tail -n 1)
  others=$(others_cores)
  if awk -v l="$highest" -v c="$cores" 'BEGIN { exit !(l <= c) }'; then
    echo "load average at most $highest on $cores cores: the ratios above hold"
  elif awk -v o="$others" 'BEGIN { exit !(o < 0.2) }'; then
    echo "load average at most $highest on $cores cores, the benchmark's own: other processes kept" \
      "$others cores busy while it ran: the ratios above hold"
  else
    echo "UNRELIABLE RATIOS: the load average reached $highest on $cores cores and other processes" \
      "kept $others cores busy (a busy machine); measure again on a quiet one"
  fi
}
