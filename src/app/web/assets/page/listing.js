// The first rows of a long listing (the text of GET /images), read without parsing all of it: with
// tens of thousands of images, parsing the whole answer takes longer than everything else the page
// does before its first rows are drawn.

// The summaries of the first `rows` images and how many images the text lists; null when the text
// lists fewer (the whole is read as fast) or cannot be cut where expected.
export function previewOf(text, rows) {
  let end = text.indexOf('[');
  for (let i = 0; i < rows && end >= 0; i += 1) end = text.indexOf('},{', end + 1);
  if (end < 0) return null;
  let files;
  try {
    // A cut inside a path (which may hold "},{") leaves a string open: no valid JSON.
    files = JSON.parse(`${text.slice(0, end + 1)}]}`).files;
  } catch {
    return null;
  }
  // Every summary has one "id" key, and no JSON string can hold "id": with its quotes unescaped.
  let count = 0;
  for (let at = text.indexOf('"id":'); at >= 0; at = text.indexOf('"id":', at + 5)) count += 1;
  return { files, count };
}
