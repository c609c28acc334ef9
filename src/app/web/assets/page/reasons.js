// Why a job failed, in words a person can act on. The server's failure code (when it sends one)
// picks the text; otherwise its own short reason is shown as it is.

const BY_CODE = {
  missing: 'the file no longer exists on disk',
  not_supported: 'not a PNG, JPEG or GIF image kivo can read',
  changed: 'the file changed while it was being compressed; try again',
  read_only: 'the file is read-only',
  not_regular: 'not a regular file',
  interrupted: 'the server stopped during the job; try again',
  tool_limit: 'the image tool went over its memory or time limit',
};

const BY_REASON = {
  'format not supported': 'not a PNG, JPEG or GIF image kivo can read',
  'the result is not smaller than the original': 'the result was not smaller; the file is unchanged',
};

export function describeFailure({ code, reason }) {
  return BY_CODE[code] ?? BY_REASON[reason] ?? reason ?? '';
}
