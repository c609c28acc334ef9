// Writes to the document only what differs from what it shows: an unchanged text or attribute
// written again still costs the browser a new layout and paint of its box, which in a stream of
// events is most of a frame.

export function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

export function setAttribute(node, name, value) {
  const text = String(value);
  if (node.getAttribute(name) !== text) node.setAttribute(name, text);
}

// A property such as hidden, disabled, title, value or max.
export function setProperty(node, key, value) {
  if (node[key] !== value) node[key] = value;
}
