// How numbers read on the page.

const UNITS = ['B', 'kB', 'MB', 'GB', 'TB'];

export function bytes(n) {
  if (n === undefined || n === null) return '';
  let value = Math.abs(n);
  let unit = 0;
  while (value >= 1000 && unit < UNITS.length - 1) {
    value /= 1000;
    unit += 1;
  }
  const digits = unit === 0 || value >= 100 ? 0 : 1;
  return `${n < 0 ? '−' : ''}${value.toFixed(digits)} ${UNITS[unit]}`;
}

// The share of the original that compression took away, e.g. "34 %".
export function saving(original, compressed) {
  if (!original || compressed === undefined) return '';
  return `${Math.round((100 * (original - compressed)) / original)} %`;
}

// A count with thousands separators, "60,000". Written out rather than by Intl.NumberFormat,
// whose first use costs the page's start tens of milliseconds of locale data.
export const count = (n) => `${n < 0 ? '-' : ''}${String(Math.abs(Math.round(n))).replace(/\B(?=(\d{3})+$)/g, ',')}`;

// A time span in round words: "40 s", "3 min", "1 h 20 min".
export function duration(ms) {
  const seconds = Math.max(1, Math.round(ms / 1000));
  if (seconds < 60) return `${seconds} s`;
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return `${minutes} min`;
  return `${Math.floor(minutes / 60)} h ${minutes % 60} min`;
}
