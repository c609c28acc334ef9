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

export const count = (n) => n.toLocaleString('en');
