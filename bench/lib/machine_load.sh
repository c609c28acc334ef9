# How busy the machine was during a benchmark: the load average and the number of cores, printed
# when the benchmark starts and when it ends, and a verdict on its ratios. An anchor that shares
# the machine with a build does not measure what it claims, so when the one-minute load average
# exceeded the number of cores at either point, the ratios are flagged as unreliable.
# Sourced by common.sh once $work exists.

cores=$(nproc)

load_average() { cut -d' ' -f1-3 /proc/loadavg; }

# print_load WHEN: one line, "machine before: load average 0.42 0.51 0.60 (1, 5, 15 min), 2 cores".
# The one-minute figure is also kept, for the verdict.
print_load() {
  local now
  now=$(load_average)
  echo "machine $1: load average $now (1, 5, 15 min), $cores cores"
  echo "${now%% *}" >>"$work/load-samples"
}

# report_load: the "after" line and the verdict on the ratios printed above it.
report_load() {
  [ -f "$work/load-samples" ] || return 0
  print_load after
  local highest
  highest=$(sort -g "$work/load-samples" | tail -n 1)
  if awk -v l="$highest" -v c="$cores" 'BEGIN { exit !(l > c) }'; then
    echo "UNRELIABLE RATIOS: the load average reached $highest on $cores cores (a busy machine);" \
      "measure again on a quiet one"
  else
    echo "load average at most $highest on $cores cores: the ratios above hold"
  fi
}
